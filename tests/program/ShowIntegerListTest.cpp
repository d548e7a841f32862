// The result text format.
#include <gtest/gtest.h>

#include "src/Main.h"

namespace {

using app::Integer;
using app::List;

// Each case pairs a list with its exact text: brackets, commas and no spaces, so "-0" must show as
// 0 and leading zeros must drop.
TEST(ShowIntegerList, Forms) {
  struct Case {
    List<Integer> list;
    const char32_t* text;
  } cases[] = {
      {{}, U"[]"},
      {{0}, U"[0]"},
      {{-12, 0, 5}, U"[-12,0,5]"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, U"[1,2,3,4,5,6,7,8,9]"},
      {{Integer("-123456789012345678901234567890"), Integer("98765432109876543210")},
       U"[-123456789012345678901234567890,98765432109876543210]"},
      {{Integer("-0"), Integer("0007")}, U"[0,7]"},
      // Both sides of the machine-word boundary, where the conversion changes.
      {{Integer("-9223372036854775808"), Integer("9223372036854775807"),
        Integer("-9223372036854775809"), Integer("9223372036854775808")},
       U"[-9223372036854775808,9223372036854775807,-9223372036854775809,9223372036854775808]"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::showIntegerList(c.list), c.text);
}

// For k = 2 the values are 99, 100, -100 and -99, where the digit count changes from one value to
// the next.
TEST(ShowIntegerList, PowersOfTenAndTheirNeighbours) {
  // mpz_sizeinbase may overestimate by one: the text must still be exact.
  for (int k = 0; k < 60; ++k) {
    Integer p;
    // Sets p to 10^k with GMP, exactly, beyond any machine word.
    mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(k));
    for (const Integer& x : {Integer(p - 1), p, Integer(-p), Integer(-p + 1)}) {
      // GMP's own base-10 text serves as the expected digits.
      const std::string digits = x.get_str(10);
      EXPECT_EQ(app::showIntegerList({x}), U"[" + rt::textFromLatin1(digits) + U"]");
    }
  }
}

}  // namespace
