// Error lines: the program's name from argv[0] and the bytes of a report text.
#include <gtest/gtest.h>

#include <string>

#include "runtime/base/ErrorLine.h"

TEST(ProgName, DerivedFromArgv0) {
  struct Case {
    const char* argv0;
    const char* name;
  } cases[] = {
      {"qsortt", "qsortt"},         {"build/qsortt", "qsortt"},   {"C:\\bin\\q.exe", "q.exe"},
      {"/qsortt", "/qsortt"},       {"\\qsortt", "\\qsortt"},     {"dir/", ""},
      {"a/b\\c", "c"},              {"", ""},                     {"/", "/"},
      {"x/", ""},
  };
  for (auto& c : cases) EXPECT_EQ(rt::deriveProgName(c.argv0), c.name) << c.argv0;
}

TEST(ReportBytes, LowEightBitsOfEachCharacterUpToTheFirstZero) {
  struct Case {
    rt::Text text;
    std::string bytes;
  } cases[] = {
      {U"Prelude.read: no parse", "Prelude.read: no parse"},
      {U"", ""},
      {U"caf\u00e9 \u00ff", "caf\xe9 \xff"},
      {U"\u0141\u20ac", "\x41\xac"},   // above 255: the low byte only
      {U"ab\u0100cd", "ab"},           // low byte zero ends the text
      {U"ab\U0001F600cd", "ab"},       // so does a character beyond the BMP ending in 00
      {rt::Text(U"ab\0cd", 5), "ab"},  // and a plain zero
      {U"%s%n", "%s%n"},               // a format is just text here
  };
  for (const auto& c : cases) EXPECT_EQ(rt::reportBytes(c.text), c.bytes);
}
