// The result text format: a list of Integer as "[e1,e2,...]", decimal, no blanks.
#include <gmp.h>

#include <charconv>
#include <cstring>
#include <string>

#include "src/Main.h"

namespace app {

rt::Text showIntegerList(const List<Integer>& list) {
  rt::Text out;
  out.push_back(U'[');
  std::string digits;
  bool first = true;
  for (const Integer& x : list) {
    if (!first) out.push_back(U',');
    first = false;
    if (mpz_fits_slong_p(x.get_mpz_t())) {
      // A number that fits a machine word (every number of the program's list) is written
      // directly; the general conversion below needs large scratch space on the stack.
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mpz_get_si(x.get_mpz_t()));
      (void)ec;  // 24 characters hold every long
      out.append(buf, end);
      continue;
    }
    // Room for the digits, a sign and the terminator; sizeinbase may be one too many.
    digits.resize(mpz_sizeinbase(x.get_mpz_t(), 10) + 2);
    mpz_get_str(digits.data(), 10, x.get_mpz_t());
    out.append(digits.data(), digits.data() + std::strlen(digits.data()));
  }
  out.push_back(U']');
  return out;
}

}  // namespace app
