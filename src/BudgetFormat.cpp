// The budget text format: which lines are budgets and which Int each one is.
//
// A line is white space and tokens; the tokens must spell exactly one budget expression:
// any number of "(", at most one minus, one number literal, as many ")" as there were
// "(". Because that is the whole grammar, the parser only counts parentheses: it needs
// no stack, however deep they nest. Number literals are reduced modulo 2^32 while their
// digits are read, so no literal, however long, and no exponent, however large, ever
// builds a big number.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/base/Failure.h"
#include "src/Main.h"

namespace app {
namespace {

// The one failure of the format.
[[noreturn]] void noParse() {
  throw rt::ErrorCall(U"Prelude.read: no parse");
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || c == 0x180E ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The twenty characters that run together into one operator token.
constexpr std::u32string_view kSymbols = U"!#$%&*+-./:<=>?@\\^|~";

bool isSymbol(char32_t c) {
  return kSymbols.find(c) != std::u32string_view::npos;
}

bool isDigit(char32_t c) {
  return c >= U'0' && c <= U'9';
}

// The value of `c` as a digit of `base` (8, 10 or 16), or -1.
int digitValue(char32_t c, unsigned base) {
  unsigned d;
  if (c >= U'0' && c <= U'9') {
    d = c - U'0';
  } else if (c >= U'a' && c <= U'f') {
    d = c - U'a' + 10;
  } else if (c >= U'A' && c <= U'F') {
    d = c - U'A' + 10;
  } else {
    return -1;
  }
  return d < base ? static_cast<int>(d) : -1;
}

enum class Token { Open, Close, Minus, Number, End };

// Splits the line into tokens. Any token that no budget expression contains (another
// operator, a letter, a fraction, a negative exponent, ...) fails at once: the line
// cannot be accepted whatever follows. `View` is a view of the line's characters, one byte
// or four each (rt::CompactText).
template <class View>
class Scanner {
 public:
  explicit Scanner(View line) : s_(line) {}

  // The next token; for a Number, `value` receives the literal modulo 2^32.
  Token next(std::uint32_t& value) {
    while (i_ < s_.size() && isWhiteSpace(s_[i_])) ++i_;
    if (i_ == s_.size()) return Token::End;
    const char32_t c = s_[i_];
    if (c == U'(') {
      ++i_;
      return Token::Open;
    }
    if (c == U')') {
      ++i_;
      return Token::Close;
    }
    if (isSymbol(c)) {
      const std::size_t start = i_;
      while (i_ < s_.size() && isSymbol(s_[i_])) ++i_;
      if (i_ - start == 1 && c == U'-') return Token::Minus;
      noParse();
    }
    if (isDigit(c)) {
      value = number();
      return Token::Number;
    }
    noParse();
  }

 private:
  bool at(std::size_t i, char32_t a, char32_t b) const {
    return i < s_.size() && (s_[i] == a || s_[i] == b);
  }
  bool digitAt(std::size_t i) const { return i < s_.size() && isDigit(s_[i]); }

  std::uint32_t number() {
    // 0x / 0o only when a digit of that base follows; otherwise the 0 is decimal.
    if (s_[i_] == U'0' && i_ + 2 < s_.size()) {
      const unsigned base = at(i_ + 1, U'x', U'X') ? 16 : at(i_ + 1, U'o', U'O') ? 8 : 0;
      if (base != 0 && digitValue(s_[i_ + 2], base) >= 0) {
        i_ += 2;
        std::uint32_t v = 0;
        for (int d; i_ < s_.size() && (d = digitValue(s_[i_], base)) >= 0; ++i_) {
          v = v * base + static_cast<std::uint32_t>(d);
        }
        return v;
      }
    }
    std::uint32_t v = 0;
    for (; digitAt(i_); ++i_) v = v * 10 + static_cast<std::uint32_t>(s_[i_] - U'0');
    // A fraction part makes it a literal that is not an integer.
    if (at(i_, U'.', U'.') && digitAt(i_ + 1)) noParse();
    if (at(i_, U'e', U'E')) {
      std::size_t j = i_ + 1;
      const bool negative = at(j, U'-', U'-');
      if (negative || at(j, U'+', U'+')) ++j;
      if (digitAt(j)) {       // the exponent is complete, so it belongs to the literal
        std::uint32_t e = 0;  // saturates at 32: 10^e for e >= 32 is 0 modulo 2^32
        for (; digitAt(j); ++j) {
          if (e < 32) e = e * 10 + static_cast<std::uint32_t>(s_[j] - U'0');
        }
        i_ = j;
        if (negative) {
          if (e != 0) noParse();
        } else if (e >= 32) {
          v = 0;
        } else {
          for (; e > 0; --e) v *= 10;
        }
      }
    }
    return v;
  }

  View s_;
  std::size_t i_ = 0;
};

template <class View>
Int readBudgetIn(View line) {
  Scanner<View> scanner(line);
  std::uint32_t literal = 0, unused = 0;
  std::size_t open = 0, close = 0;
  Token t;
  while ((t = scanner.next(literal)) == Token::Open) ++open;
  const bool negate = t == Token::Minus;
  if (negate) t = scanner.next(literal);
  if (t != Token::Number) noParse();
  while ((t = scanner.next(unused)) == Token::Close) ++close;
  if (t != Token::End || close != open) noParse();
  // Negation wraps: -(-2^31) is -2^31, as the two's complement reduction requires.
  return static_cast<Int>(negate ? 0u - literal : literal);
}

}  // namespace

Int readBudget(const rt::Text& line) {
  return readBudgetIn(std::u32string_view(line));
}

Int readBudget(const rt::CompactText& line) {
  return line.visit([](auto view) { return readBudgetIn(view); });
}

}  // namespace app
