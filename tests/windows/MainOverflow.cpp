// A program whose main task overflows its stack in code with no switch point: a bare
// recursion that only the stack's guard page stops. The program ends as an overflow at a
// switch point would: status 2 and "Stack space overflow: current size N bytes." with the
// configured maximum (-K). Prints "before" first, so that a test sees the program ran.
#include <cstdio>

#include "runtime/process/Startup.h"

namespace {

[[gnu::noinline]] int recurseBare(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth >= 1 << 30) return pad[0];
  return recurseBare(depth + 1) + pad[0];
}

// Called through a pointer, so that the compiler cannot see that the recursion throws
// nothing, nor turn it into a loop.
int (*volatile bare)(int) = recurseBare;

void overflowingMain() {
  std::fputs("before\n", stdout);
  std::fflush(stdout);
  std::printf("%d\n", bare(0));  // never printed
}

}  // namespace

int main(int argc, char** argv) {
  rt::runtimeMain(argc, argv, overflowingMain);
}
