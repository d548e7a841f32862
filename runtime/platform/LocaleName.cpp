#include "runtime/platform/LocaleName.h"

namespace rt::platform {

namespace {

// The codeset part of a name: its start and length ([start, start) when there is none).
struct CodesetSpan {
  std::size_t start;
  std::size_t length;
};

CodesetSpan codesetSpan(std::string_view name) {
  const std::size_t modifier = name.find('@');
  const std::string_view head = name.substr(0, modifier);
  const std::size_t dot = head.find('.');
  if (dot == std::string_view::npos) return {head.size(), 0};
  return {dot + 1, head.size() - dot - 1};
}

}  // namespace

std::string_view localeNameFrom(const char* lcAll, const char* lcCtype, const char* lang) {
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
  return digitsOnly ? "iso" + out : out;
}

std::string withCodeset(std::string_view name, std::string_view codeset) {
  const CodesetSpan span = codesetSpan(name);
  if (span.length == 0) return std::string(name);
  std::string out(name.substr(0, span.start));
  out += codeset;
  out += name.substr(span.start + span.length);
  return out;
}

}  // namespace rt::platform
