// Fuzz target: the budget text format (readBudget) against a model written from the rules
// alone: tokens first, exact values in big integers, a recursive grammar, and the
// reduction modulo 2^32 at the end. Every line must give the model's budget, or fail with
// exactly "Prelude.read: no parse" where the model refuses it; the Text and the CompactText
// forms of a line must agree.
//
// Input bytes become characters: bytes below 0x80 are themselves; the others stand for
// the characters the rules name (the white space beyond ASCII, the look-alikes that are
// not white space, digits of other scripts), so that the fuzzer reaches them.
#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "runtime/base/CompactText.h"
#include "runtime/base/Failure.h"
#include "src/Main.h"

namespace {

constexpr char32_t kOthers[] = {0xA0,   0x1680, 0x180E, 0x2000, 0x2005, 0x200A, 0x202F,
                                0x205F, 0x3000, 0x85,   0x2028, 0x2029, 0xFEFF, 0x200B,
                                0x660,  0xFF10, 0x1C,   0x1F,   0x2212, 0xFE63};

rt::Text textOf(const std::uint8_t* data, std::size_t size) {
  rt::Text t;
  for (std::size_t i = 0; i < size; ++i)
    t.push_back(data[i] < 0x80 ? data[i] : kOthers[(data[i] - 0x80) % std::size(kOthers)]);
  return t;
}

// ---- the model -------------------------------------------------------------------------

bool white(char32_t c) {
  const char32_t list[] = {0x20,   0xA0,   0x1680, 0x180E, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                           0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x202F, 0x205F, 0x3000};
  if (c >= 0x09 && c <= 0x0D) return true;
  for (char32_t w : list)
    if (c == w) return true;
  return false;
}

bool symbol(char32_t c) {
  return c < 0x80 &&
         std::string("!#$%&*+-./:<=>?@\\^|~").find(static_cast<char>(c)) != std::string::npos;
}

int digitIn(char32_t c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') d = static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') d = static_cast<int>(c - 'A' + 10);
  return d >= 0 && d < base ? d : -1;
}

enum Kind { Open, Close, Minus, Number };
struct Token {
  Kind kind;
  mpz_class value;
};

// The tokens of the line, or nothing when a token no budget expression has appears.
std::optional<std::vector<Token>> tokens(const rt::Text& s) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char32_t c = s[i];
    if (white(c)) {
      ++i;
    } else if (c == '(' || c == ')') {
      out.push_back({c == '(' ? Open : Close, 0});
      ++i;
    } else if (symbol(c)) {
      std::size_t j = i;
      while (j < n && symbol(s[j])) ++j;
      if (j - i != 1 || c != '-') return std::nullopt;
      out.push_back({Minus, 0});
      i = j;
    } else if (c >= '0' && c <= '9') {
      std::string digits;
      int base = 10;
      if (c == '0' && i + 2 < n + 0 && i + 1 < n) {
        const char32_t x = s[i + 1];
        const int b = (x == 'x' || x == 'X') ? 16 : (x == 'o' || x == 'O') ? 8 : 0;
        if (b != 0 && i + 2 < n && digitIn(s[i + 2], b) >= 0) base = b;
      }
      std::size_t j = base == 10 ? i : i + 2;
      while (j < n && digitIn(s[j], base) >= 0) digits.push_back(static_cast<char>(s[j++]));
      mpz_class value(digits, base);
      if (base == 10) {
        if (j + 1 < n && s[j] == '.' && digitIn(s[j + 1], 10) >= 0) return std::nullopt;
        if (j < n && (s[j] == 'e' || s[j] == 'E')) {
          std::size_t k = j + 1;
          bool negative = false;
          if (k < n && (s[k] == '+' || s[k] == '-')) negative = s[k++] == '-';
          if (k < n && digitIn(s[k], 10) >= 0) {
            std::string e;
            while (k < n && digitIn(s[k], 10) >= 0) e.push_back(static_cast<char>(s[k++]));
            const mpz_class exponent(e, 10);
            if (negative && exponent != 0) return std::nullopt;
            // 10^32 is a multiple of 2^32: larger exponents all give 0 modulo 2^32.
            if (exponent >= 32) {
              value = 0;
            } else {
              mpz_class scale;
              mpz_ui_pow_ui(scale.get_mpz_t(), 10, exponent.get_ui());
              value *= scale;
            }
            j = k;
          }
        }
      }
      out.push_back({Number, value});
      i = j;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// expr := Number | Minus Number | "(" expr ")"
std::optional<mpz_class> expr(const std::vector<Token>& t, std::size_t& at) {
  if (at >= t.size()) return std::nullopt;
  if (t[at].kind == Number) return t[at++].value;
  if (t[at].kind == Minus) {
    if (at + 1 >= t.size() || t[at + 1].kind != Number) return std::nullopt;
    at += 2;
    return -t[at - 1].value;
  }
  if (t[at].kind != Open) return std::nullopt;
  ++at;
  std::optional<mpz_class> inner = expr(t, at);
  if (!inner || at >= t.size() || t[at].kind != Close) return std::nullopt;
  ++at;
  return inner;
}

std::optional<std::int32_t> model(const rt::Text& line) {
  std::optional<std::vector<Token>> t = tokens(line);
  if (!t) return std::nullopt;
  std::size_t at = 0;
  std::optional<mpz_class> v = expr(*t, at);
  if (!v || at != t->size()) return std::nullopt;
  mpz_class r;
  mpz_fdiv_r_2exp(r.get_mpz_t(), v->get_mpz_t(), 32);  // 0 .. 2^32-1
  const auto bits = static_cast<std::uint32_t>(r.get_ui());
  return static_cast<std::int32_t>(bits);
}

// ---- the property ------------------------------------------------------------------------

template <class Line>
std::optional<std::int32_t> parsed(const Line& line) {
  try {
    return app::readBudget(line);
  } catch (const rt::ErrorCall& e) {
    FUZZ_CHECK(e.render() == U"Prelude.read: no parse");
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const rt::Text line = textOf(data, size);
  const std::optional<std::int32_t> expected = model(line);
  FUZZ_CHECK(parsed(line) == expected);
  FUZZ_CHECK(parsed(rt::CompactText(line)) == expected);
  return 0;
}
