/*
 * Picks a locale name from the environment and works on its codeset, the part between '.' and any
 * '@'. It finds the codeset, replaces it, and normalises codeset spellings for comparison.
 * AliasScan is fed an alias file in pieces and keeps its state between calls, so a line may span
 * two pieces. It reports whether a line's first word equals the name.
 */
#include "runtime/platform/LocaleName.h"

namespace rt::platform {

namespace {

// The codeset part of a name: its start and length ([start, start) when there is none).
struct CodesetSpan {
  std::size_t start;
  std::size_t length;
};

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

CodesetSpan codesetSpan(std::string_view name) {
  const std::size_t modifier = name.find('@');
  const std::string_view head = name.substr(0, modifier);
  const std::size_t dot = head.find('.');
  // With no dot before '@' the span is empty at the end of the head: "en_US@euro" gives {5, 0}.
  if (dot == std::string_view::npos) return {head.size(), 0};
  // For "de_DE.UTF-8@euro" the dot is at 5 and the head is 11 long, so the span is {6, 5},
  // "UTF-8".
  return {dot + 1, head.size() - dot - 1};
}

}  // namespace

std::string_view localeNameFrom(const char* lcAll, const char* lcCtype, const char* lang) {
  // The first non-null, non-empty value wins, in argument order.
  for (const char* value : {lcAll, lcCtype, lang}) {
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "C";
}

bool isPortableLocaleName(std::string_view name) {
  return name == "C" || name == "POSIX";
}

std::string_view statedCodeset(std::string_view name) {
  const CodesetSpan span = codesetSpan(name);
  return name.substr(span.start, span.length);
}

std::string normalisedCodeset(std::string_view codeset) {
  std::string out;
  bool digitsOnly = true;
  for (char c : codeset) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool letter = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) continue;
    digitsOnly = digitsOnly && digit;
    out.push_back(c);
  }
  // Punctuation is dropped and letters are lowercased: "UTF-8" becomes "utf8", and an all-digit
  // "8859-1" becomes "iso88591". An empty codeset yields "iso".
  return digitsOnly ? "iso" + out : out;
}

void AliasScan::feed(std::string_view piece) {
  for (char c : piece) {
    if (found_) return;
    if (at_ == At::LineStart) {
      if (blank(c) || c == '\n') continue;
      // A '#' line is skipped to its end. Otherwise the first word is compared with name_
      // case-insensitively, one character at a time.
      at_ = c == '#' ? At::Rest : At::FirstWord;
      matching_ = true;
      matched_ = 0;
    }
    if (at_ == At::FirstWord) {
      if (blank(c) || c == '\n') {
        // A match needs the whole word: a longer word clears matching_, and a shorter one leaves
        // matched_ below the name's size.
        found_ = matching_ && matched_ == name_.size();
        at_ = At::Rest;
      } else if (matching_ && matched_ < name_.size() && lower(c) == lower(name_[matched_])) {
        ++matched_;
      } else {
        matching_ = false;
      }
    }
    if (c == '\n') at_ = At::LineStart;
  }
}

bool AliasScan::found() const {
  // Also accepts a matching first word that ends the input without a following blank or newline.
  return found_ || (at_ == At::FirstWord && matching_ && matched_ == name_.size());
}

std::string withCodeset(std::string_view name, std::string_view codeset) {
  const CodesetSpan span = codesetSpan(name);
  // A name without a codeset comes back unchanged, so "en_US" stays "en_US" whatever codeset is
  // given.
  if (span.length == 0) return std::string(name);
  std::string out(name.substr(0, span.start));
  out += codeset;
  out += name.substr(span.start + span.length);
  return out;
}

}  // namespace rt::platform
