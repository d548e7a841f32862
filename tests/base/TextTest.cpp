/*
 * Checks that text converts to UTF-8 and back unchanged.
 */
#include <gtest/gtest.h>

#include "runtime/base/Text.h"

TEST(Text, Utf8RoundTrip) {
  rt::Text t = U"a\u00e7\u20ac\U0001F600";
  EXPECT_EQ(rt::textFromUtf8(rt::textToUtf8(t)), t);
}
