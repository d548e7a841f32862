/*
 * Maps the two code-page environment variables and a locale codeset name to Windows code-page
 * numbers. normalise() folds the spelling of a codeset into the form of the kNamedCodesets keys.
 * codePageForCodeset() looks in that table first and then tries the numeric prefixes through
 * numberedPage(), using 0 for "no page". consoleCodePageFrom() and ansiCodePageFrom() use a
 * variable that parses and otherwise fall back to the codeset. codesetNeededFor() decides from the
 * variables alone whether the codeset has to be looked up. Only codesetNeeded() touches process
 * state, calling getenv each time it runs.
 */
#include "runtime/platform/CodePage.h"

#include <cstdlib>
#include <string>

namespace rt::platform {

namespace {

// Pages that a codeset name like "CP850", "IBM850" or "WINDOWS-1252" may name by number:
// the Unicode pages and the single-byte pages the encodings convert by table.
constexpr unsigned kNumberedPages[] = {
    37,  437, 500, 737, 775, 850, 852,  855,  857,  860,  861,  862,  863,  864,  865,  866,  869,
    874, 875, 932, 936, 949, 950, 1026, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 1361,
};

// Codesets known by name, written as normalise() leaves them.
struct NamedCodeset {
  std::string_view name;
  unsigned codePage;
};
constexpr NamedCodeset kNamedCodesets[] = {
    {"UTF8", 65001},      {"UTF16LE", 1200},   {"UTF16BE", 1201},
    {"UTF32LE", 12000},   {"UTF32BE", 12001},  {"ANSIX3.41968", 20127},
    {"ASCII", 20127},     {"USASCII", 20127},  {"ISO88591", 28591},
    {"ISO88592", 28592},  {"ISO88593", 28593}, {"ISO88594", 28594},
    {"ISO88595", 28595},  {"ISO88596", 28596}, {"ISO88597", 28597},
    {"ISO88598", 28598},  {"ISO88599", 28599}, {"ISO885913", 28603},
    {"ISO885915", 28605}, {"KOI8R", 20866},    {"KOI8U", 21866},
    {"SHIFTJIS", 932},    {"SJIS", 932},       {"WINDOWS31J", 932},
    {"EUCJP", 20932},     {"GBK", 936},        {"GB2312", 936},
    {"GB18030", 54936},   {"BIG5", 950},       {"EUCKR", 51949},
    {"UHC", 949},         {"JOHAB", 1361},     {"TIS620", 874},
};

// Upper case, without the separators that spellings of one codeset differ in.
std::string normalise(std::string_view codeset) {
  // Drops '-', '_' and ' ' and upper-cases ASCII letters only; other bytes pass through unchanged.
  // For example, "iso-8859_1" becomes "ISO88591" and "Windows-1252" becomes "WINDOWS1252".
  std::string out;
  out.reserve(codeset.size());
  for (char c : codeset) {
    if (c == '-' || c == '_' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

// "CP850" -> 850 when the number after the prefix is one of kNumberedPages.
unsigned numberedPage(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  // Allowing at most five digits keeps n far inside unsigned (99999 at most), and no listed page
  // is longer. Since 0 is not in the list, 0 can serve as the "no match" result: "CP850" gives
  // 850, while "CP851" and "CP" give 0.
  if (name.empty() || name.size() > 5) return 0;
  unsigned n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  for (unsigned page : kNumberedPages) {
    if (page == n) return n;
  }
  return 0;
}

}  // namespace

std::optional<unsigned> parseCodePageNumber(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  unsigned long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // The check runs after every digit, so n stays at most 0xFFFFFFFF*10+9 and never wraps in
    // unsigned long long. "4294967295" is accepted, "4294967296" gives nullopt, and leading zeros
    // are allowed ("007" gives 7).
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<unsigned>(n);
}

unsigned codePageForCodeset(std::string_view codeset) {
  const std::string name = normalise(codeset);
  for (const NamedCodeset& entry : kNamedCodesets) {
    if (entry.name == name) return entry.codePage;
  }
  // Reached only when no named entry matched. The prefixes are tried in order and the first
  // nonzero page wins, so "IBM850" fails "CP" and then succeeds with "IBM".
  for (std::string_view prefix : {"CP", "IBM", "WINDOWS", "MS"}) {
    if (unsigned page = numberedPage(name, prefix)) return page;
  }
  return 0;
}

unsigned consoleCodePageFrom(const char* envValue, const char* codeset) {
  if (envValue != nullptr) {
    // A variable that is set but does not parse, such as "abc" or "-1", is ignored, so the codeset
    // decides. An unknown codeset gives 0, the "no console" value.
    if (auto n = parseCodePageNumber(envValue)) return *n;
  }
  return codeset != nullptr ? codePageForCodeset(codeset) : 0;
}

unsigned ansiCodePageFrom(const char* envValue, const char* codeset) {
  if (envValue != nullptr) {
    if (auto n = parseCodePageNumber(envValue)) return *n;
  }
  const unsigned page = codeset != nullptr ? codePageForCodeset(codeset) : 0;
  // Unlike the console page, the ANSI page is never 0: for example, "KOI8-U" gives 21866, and an
  // unrecognised codeset or a null one gives kOtherCodePage.
  return page != 0 ? page : kOtherCodePage;
}

bool codesetNeededFor(const char* consoleEnvValue, const char* ansiEnvValue) {
  const std::optional<unsigned> console =
      consoleEnvValue != nullptr ? parseCodePageNumber(consoleEnvValue) : std::nullopt;
  // Cases: console unset or unparsable needs the codeset; console "850" does not; console "0"
  // needs it unless the ANSI value parses, so ("0", "1252") gives false and ("0", nullptr) gives
  // true.
  if (!console) return true;
  if (*console != 0) return false;
  return ansiEnvValue == nullptr || !parseCodePageNumber(ansiEnvValue);
}

bool codesetNeeded() {
  return codesetNeededFor(std::getenv(kConsoleCodePageVar), std::getenv(kAnsiCodePageVar));
}

}  // namespace rt::platform
