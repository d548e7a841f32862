/*
 * Checks the locale-name helpers: picking a name from the first non-empty of three variables,
 * splitting out and normalising the codeset, putting it back into the name, and scanning
 * alias-file text, fed in pieces, for a name as a line's first word.
 */
#include "runtime/platform/LocaleName.h"

#include <gtest/gtest.h>

namespace {

using rt::platform::localeNameFrom;

// Null and empty arguments are both skipped; when all three are skipped the result is "C".
TEST(LocaleName, TheFirstNonEmptyVariableNamesTheLocale) {
  EXPECT_EQ(localeNameFrom("de_DE.UTF-8", "C.UTF-8", "pt_BR"), "de_DE.UTF-8");
  EXPECT_EQ(localeNameFrom("", "C.UTF-8", "pt_BR"), "C.UTF-8");
  EXPECT_EQ(localeNameFrom(nullptr, nullptr, "pt_BR"), "pt_BR");
  EXPECT_EQ(localeNameFrom(nullptr, "", ""), "C");
  EXPECT_EQ(localeNameFrom(nullptr, nullptr, nullptr), "C");
}

TEST(LocaleName, PartsOfAName) {
  struct Case {
    const char* name;
    const char* codeset;     // stated
    const char* normalised;  // of the stated codeset
    const char* renamed;     // withCodeset(name, normalised)
  } cases[] = {
      {"C.UTF-8", "UTF-8", "utf8", "C.utf8"},
      {"en_US.ISO-8859-15@euro", "ISO-8859-15", "iso885915", "en_US.iso885915@euro"},
      {"xx_YY.8859-1", "8859-1", "iso88591", "xx_YY.iso88591"},
      {"ja_JP.eucJP", "eucJP", "eucjp", "ja_JP.eucjp"},
      {"a.b.c", "b.c", "bc", "a.bc"},
      {"sr_RS@latin.x", "", "iso", "sr_RS@latin.x"},  // the modifier holds the dot
      {"en_US", "", "iso", "en_US"},
      {"C.", "", "iso", "C."},
      {"C", "", "iso", "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The codeset runs from the first dot to an '@' or the end, so "a.b.c" gives "b.c", while a
    // dot after the '@' does not count.
    EXPECT_EQ(rt::platform::statedCodeset(c.name), c.codeset);
    // Normalising lowercases and drops punctuation, and a result made only of digits gains "iso",
    // so "8859-1" becomes "iso88591".
    const std::string normalised = rt::platform::normalisedCodeset(c.codeset);
    // For names with no stated codeset only withCodeset is checked, and it must return the name
    // unchanged.
    if (c.codeset[0] != '\0') {
      EXPECT_EQ(normalised, c.normalised);
    }
    EXPECT_EQ(rt::platform::withCodeset(c.name, normalised), c.renamed);
  }
  EXPECT_TRUE(rt::platform::isPortableLocaleName("C"));
  EXPECT_TRUE(rt::platform::isPortableLocaleName("POSIX"));
  EXPECT_FALSE(rt::platform::isPortableLocaleName("C.UTF-8"));
}

// The file is read a piece at a time: every text is fed split at each position too.
TEST(LocaleName, AliasScanFindsTheNameAsTheFirstWordOfALine) {
  struct Case {
    const char* text;
    const char* name;
    bool found;
  } cases[] = {
      {"# comment\njapanese.sjis\tja_JP.SJIS\n", "japanese.sjis", true},
      {"  Japanese.SJIS ja_JP.SJIS\n", "japanese.sjis", true},  // any case, blanks before
      {"japanese.sjis ja_JP.SJIS", "japanese.sjis", true},       // no newline at the end
      {"japanese.sjis", "japanese.sjis", true},
      {"# japanese.sjis ja_JP.SJIS\n", "japanese.sjis", false},  // a comment
      {"japanese.sjisx ja_JP.SJIS\n", "japanese.sjis", false},
      {"japanese.sji ja_JP.SJIS\n", "japanese.sjis", false},
      {"ja japanese.sjis\n", "japanese.sjis", false},  // a value, not an alias
      {"a b\n\n\r\njapanese.sjis\n", "japanese.sjis", true},
      {"", "C.UTF-8", false},
  };
  for (const Case& c : cases) {
    const std::string_view text = c.text;
    // Split 0 and a split at the end each feed one empty piece, so feed must accept empty input,
    // and a match cut across the two pieces must still be found.
    for (std::size_t split = 0; split <= text.size(); ++split) {
      SCOPED_TRACE(testing::Message() << '"' << c.text << "\" split at " << split);
      rt::platform::AliasScan scan(c.name);
      scan.feed(text.substr(0, split));
      scan.feed(text.substr(split));
      EXPECT_EQ(scan.found(), c.found);
    }
  }
}

}  // namespace
