// Text: a sequence of decoded characters (Unicode code points).
//
// Everything the program and the runtime read or write as text is held as code points;
// bytes exist only inside the console streams and the codecs. Report lines turn text
// into bytes themselves (one byte per character, see the failure reports).
#pragma once

#include <string>
#include <string_view>

namespace rt {

using Text = std::u32string;

// Text from a string of single-byte characters, each byte one code point (0-255).
inline Text textFromLatin1(std::string_view s) {
  Text t;
  t.reserve(s.size());
  for (unsigned char c : s) t.push_back(c);
  return t;
}

// UTF-8 rendering, for tests and diagnostics only; invalid code points become U+FFFD.
std::string textToUtf8(const Text& text);

// Decodes UTF-8 leniently (invalid sequences become U+FFFD), for tests and diagnostics only.
Text textFromUtf8(std::string_view s);

}  // namespace rt
