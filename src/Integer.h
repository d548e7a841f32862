// The program's two number types.
//
// Integer: arbitrary-precision signed integers, the elements of the sorted list (GMP).
// Int: exactly 32 bits, two's complement; the budget and the completion value. Where the
// program needs wrap-around arithmetic on it, it computes in std::uint32_t and converts
// back, which C++20 defines as reduction modulo 2^32.
#pragma once

#include <gmpxx.h>

#include <cstdint>

namespace app {

using Integer = mpz_class;
using Int = std::int32_t;

}  // namespace app
