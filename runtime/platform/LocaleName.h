// LocaleName: what a POSIX locale name says of its codeset, read the way the C library
// reads the name, so that start-up can learn the codeset of LC_CTYPE without loading the
// locale's files (CodePage.h, ProcessCodePage.cpp).
//
// Owns: the choice of the variable that names the locale of LC_CTYPE, and the split of a
// name language[_territory][.codeset][@modifier] into the parts the lookup uses.
//
// Locking: none; pure functions.
#pragma once

#include <string>
#include <string_view>

namespace rt::platform {

// The codeset of the C and POSIX locales, as the C library names it.
inline constexpr std::string_view kPortableLocaleCodeset = "ANSI_X3.4-1968";

// The name that LC_CTYPE takes from the environment (each value nullptr when unset): the
// first non-empty one of LC_ALL, LC_CTYPE and LANG, else "C".
std::string_view localeNameFrom(const char* lcAll, const char* lcCtype, const char* lang);

// Whether the name is one of the two built into the C library ("C", "POSIX").
bool isPortableLocaleName(std::string_view name);

// The codeset the name states: what follows the first '.' before the modifier ('@');
// empty when the name states none ("en_US", "sr_RS@latin").
std::string_view statedCodeset(std::string_view name);

// A codeset as the locale directories are named by it: letters and digits only, in lower
// case, with "iso" before one made of digits alone ("UTF-8" -> "utf8", "8859-1" ->
// "iso88591").
std::string normalisedCodeset(std::string_view codeset);

// Whether an alias file (locale.alias: lines "alias value", blanks between, '#' starting a
// comment line) has a line whose first word is the name, in any case; fed the file a piece
// at a time.
class AliasScan {
 public:
  explicit AliasScan(std::string_view name) : name_(name) {}
  void feed(std::string_view piece);
  // After the last piece.
  bool found() const;

 private:
  enum class At { LineStart, FirstWord, Rest };
  std::string_view name_;
  At at_ = At::LineStart;
  std::size_t matched_ = 0;  // characters of the name the first word matched so far
  bool matching_ = false;
  bool found_ = false;
};

// The name with its stated codeset replaced ("en_US.UTF-8@euro", "utf8" ->
// "en_US.utf8@euro"); the name itself when it states none.
std::string withCodeset(std::string_view name, std::string_view codeset);

}  // namespace rt::platform
