/*
 * Checks that text survives a UTF-8 round trip with characters of one to four bytes, and how the
 * program's name is cut from argv[0].
 */
#include <gtest/gtest.h>

#include "runtime/ErrorLine.h"
#include "runtime/Text.h"

TEST(Text, Utf8RoundTrip) {
  rt::Text t = U"a\u00e7\u20ac\U0001F600";
  EXPECT_EQ(rt::textFromUtf8(rt::textToUtf8(t)), t);
}

TEST(ProgName, DerivedFromArgv0) {
  // The name starts after the last / or \, unless that is the first character; a trailing one
  // leaves nothing.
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
