// The budget text format: every line either gives exactly one Int or "no parse".
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "runtime/base/Failure.h"
#include "runtime/base/Text.h"
#include "src/Main.h"

namespace {

// This is the only message a refused line may raise; outcome compares it exactly.
constexpr const char32_t* kNoParse = U"Prelude.read: no parse";

// readBudget's outcome: the budget, or nothing for a refused line (which must fail with
// exactly the no-parse message).
std::optional<app::Int> outcome(const rt::Text& line) {
  // readBudget refuses a line by throwing rt::ErrorCall. Any other exception escapes and fails the
  // test.
  try {
    return app::readBudget(line);
  } catch (const rt::ErrorCall& e) {
    EXPECT_EQ(e.message(), kNoParse) << rt::textToUtf8(line);
    return std::nullopt;
  }
}

struct Case {
  rt::Text line;
  std::optional<app::Int> budget;  // nullopt: refused
};

// Prints printable ASCII as it is and every other code point as <U+XXXX> with at least four hex
// digits, so U+00A0 shows as "<U+00A0>".
std::string show(const rt::Text& line) {
  std::string s;
  for (char32_t c : line) {
    if (c >= 0x20 && c < 0x7F) {
      s.push_back(static_cast<char>(c));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(c));
      s += buf;
    }
  }
  return s;
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::optional<app::Int> got = outcome(c.line);
    if (c.budget) {
      EXPECT_EQ(got, c.budget) << "line \"" << show(c.line) << "\"";
    } else {
      // The streamed message is only evaluated when the expectation fails, and in that case got
      // holds a value, so *got is valid.
      EXPECT_FALSE(got) << "line \"" << show(c.line) << "\" gave " << *got;
    }
  }
}

constexpr std::nullopt_t refused = std::nullopt;

// Results wrap modulo 2^32 into Int. 2147483648 becomes INT_MIN, 4294967298 = 2^32 + 2 becomes 2,
// and 10^40 is a multiple of 2^32, so it gives 0. Leading zeros still read as decimal. A minus may
// be followed by white space, but there is no plus sign and no second minus. An exponent is
// accepted only when it leaves a whole number.
TEST(BudgetFormat, TableOfLines) {
  check({
      {U"2", 2},
      {U"  \t7\t  ", 7},
      {U"007", 7},
      {U"010", 10},
      {U"\u00A02", 2},
      {U"-3", -3},
      {U"- 3", -3},
      {U"(4)", 4},
      {U"( ( - 4 ) )", -4},
      {U"( ( -4 ) )", -4},
      {U"0x1F", 31},
      {U"0X1f", 31},
      {U"0o17", 15},
      {U"0x1e3", 483},
      {U"1e3", 1000},
      {U"1E+3", 1000},
      {U"5e-0", 5},
      {U"2147483648", INT_MIN},
      {U"4294967298", 2},
      {U"-2147483649", INT_MAX},
      {U"-2147483648", INT_MIN},
      {U"1e40", 0},
      {U"", refused},
      {U"+2", refused},
      {U"--2", refused},
      {U"- -2", refused},
      {U"-(2)", refused},
      {U"(2", refused},
      {U"2.", refused},
      {U"2.0", refused},
      {U"1e-3", refused},
      {U"1e", refused},
      {U"0x", refused},
      {U"0o8", refused},
      {U"0b101", refused},
      {U"1 2", refused},
      {U"two", refused},
  });
}

TEST(BudgetFormat, WhiteSpaceIsExactlyTheListedSet) {
  // Each white code point is tried around the number and also between the minus and the digit.
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x00A0, 0x1680,
                            0x180E, 0x2000, 0x2005, 0x200A, 0x202F, 0x205F, 0x3000};
  for (char32_t w : white) {
    check({{rt::Text(1, w) + U"5" + rt::Text(2, w), 5}, {U"-" + rt::Text(1, w) + U"5", -5}});
  }
  const char32_t notWhite[] = {0x00, 0x08,   0x0E,   0x1C,   0x1D,   0x1E,  0x1F,
                               0x85, 0x200B, 0x2028, 0x2029, 0xFEFF, 0x1FFF};
  for (char32_t c : notWhite)
    check({{rt::Text(1, c) + U"5", refused}, {U"5" + rt::Text(1, c), refused}});
  // A line of white space alone is refused, just like an empty line. A trailing carriage return
  // after digits is accepted.
  check({{U"   ", refused}, {U"\r", refused}, {U"12\r", 12}});
}

TEST(BudgetFormat, SymbolRunsAreOneTokenAndOnlyALoneHyphenIsAMinus) {
  check({
      {U"-.2", refused},
      {U"->2", refused},
      {U"-!2", refused},
      {U"~2", refused},
      {U"2-", refused},
      {U"2 -", refused},
      {U"-", refused},
      {U"(-)", refused},
      {U"-0x10", -16},
      {U"-0o7", -7},
      {U"(-5)", -5},
      {U"((-5))", -5},
      {U"-(-5)", refused},
      {U"(-(5))", refused},
  });
  // Iterating the literal also visits its terminating null, which is skipped.
  for (char32_t sym : U"!#$%&*+./:<=>?@\\^|~") {
    if (sym == 0) continue;
    // Any symbol glued to a hyphen forms one symbol token rather than a minus, so "-!" followed by
    // " 2" is refused.
    check({{rt::Text(1, sym) + U"2", refused}, {U"-" + rt::Text(1, sym) + U" 2", refused}});
  }
}

// Worked wraps: 1e10 = 10,000,000,000 − 2·2^32 = 1,410,065,408. 10^31 = 2^31·5^31 and 5^31 is odd,
// so it gives 2^31, which is INT_MIN; 3e31 is also 2^31 times an odd number. 2e31 = 2^32·5^31
// gives 0.
TEST(BudgetFormat, LiteralForms) {
  check({
      // A base prefix needs a digit of its base; otherwise the 0 is a decimal literal.
      {U"0x1g", refused},
      {U"0xg", refused},
      {U"0o", refused},
      {U"0O17", 15},
      {U"0xFFFFFFFF", -1},
      {U"0x100000000", 0},
      {U"0x1p3", refused},
      {U"0x1.8", refused},
      {U"00x1", refused},
      {U"0o18", refused},
      {U"0o777", 511},
      // Fractions and exponents.
      {U"1.5e3", refused},
      {U"10e-1", refused},
      {U"5e-00", 5},
      {U"0e99", 0},
      {U"1e+", refused},
      {U"1e-", refused},
      {U"1e+-3", refused},
      {U"2e1", 20},
      {U"3e0", 3},
      {U"1e9", 1000000000},
      {U"1e10", 1410065408},
      {U"1e31", INT_MIN},
      {U"3e31", INT_MIN},
      {U"2e31", 0},
      {U"1e32", 0},
      {U"7e5 ", 700000},
      {U"1e3)", refused},
      {U"(1e3)", 1000},
      {U"1.", refused},
      {U"1..2", refused},
      {U".5", refused},
      // Digits of other scripts are not digits.
      {U"\u0663", refused},
      {U"\uFF13", refused},
      {U"1\u0663", refused},
  });
}

TEST(BudgetFormat, ParenthesesMustBalance) {
  check({{U"()", refused},
         {U"(4))", refused},
         {U"((4)", refused},
         {U")4(", refused},
         {U"(4)(", refused},
         {U"(4)5", refused},
         {U"(( 4 ))", 4}});
}

// The exponent 4294967296 is 2^32, yet the result is 0, not 1, so the exponent is not simply
// wrapped. "5e-" followed by 100,000 zeros is exponent zero, while adding a final 1 makes it −1
// and the line is refused. The nines, read as −1, times 10^2 give −100.
TEST(BudgetFormat, ReductionNeverBuildsBigNumbers) {
  // 2^32 * k + 5 for a long k: the 10 000 nines are 10^10000 - 1, and 10^10000 is a
  // multiple of 2^32, so the literal "9...9" reduces to -1.
  const rt::Text nines(10000, U'9');
  const rt::Text zeros(100000, U'0');
  check({
      {nines, -1},
      {U"-" + nines, 1},
      {zeros + U"42", 42},
      {U"0x" + rt::Text(5000, U'F'), -1},
      {U"0o" + rt::Text(5000, U'7'), -1},
      {U"1e4294967296", 0},
      {U"1e99999999999999999999", 0},
      {U"5e-" + zeros, 5},
      {U"5e-" + zeros + U"1", refused},
      {U"1e0000000000000000000000000000000000003", 1000},
      {nines + U"e2", -100},
  });
}

// Nesting 100,000 levels deep must still parse to −7. One missing close, parentheses with nothing
// inside, and a million opens alone are all refused.
TEST(BudgetFormat, DeepParenthesesUseNoStack) {
  const std::size_t depth = 100000;
  check({
      {rt::Text(depth, U'(') + U"-7" + rt::Text(depth, U')'), -7},
      {rt::Text(depth, U'(') + U"7" + rt::Text(depth - 1, U')'), refused},
      {rt::Text(depth, U'(') + rt::Text(depth, U')'), refused},
      {rt::Text(1000000, U'('), refused},
  });
}

}  // namespace
