// GMP's routines behind the shallow thunks (platform/SplitStackWraps.txt): what their own
// frames use stays within the thunk's room, and GMP allocates through checked code before
// start-up sets the count's memory functions.
#include <gtest/gtest.h>
#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "runtime/platform/SplitStack.h"
#include "tests/support/StackProbe.h"

#if defined(QSORTT_SPLIT_STACK)

namespace {

// Memory functions that use next to no stack and call nothing: what the probe sees is
// GMP's own frames (and these few bytes).
alignas(16) unsigned char gArena[64 * 1024];
std::size_t gArenaUsed = 0;

void* bumpAllocate(std::size_t bytes) {
  void* p = gArena + gArenaUsed;
  gArenaUsed += (bytes + 15) / 16 * 16;
  return p;
}
void* bumpReallocate(void*, std::size_t, std::size_t bytes) {
  return bumpAllocate(bytes);
}
void bumpRelease(void*, std::size_t) {}

mpz_t gSource;  // four limbs: copying it allocates and copies limbs
mpz_t gTarget;

void init(mpz_ptr z) { mpz_init(z); }
void initSet(mpz_ptr z) { mpz_init_set(z, gSource); }
void initSetUi(mpz_ptr z) { mpz_init_set_ui(z, 12345); }
void clearAllocated(mpz_ptr z) { mpz_clear(z); }

// The routine under test, called below a buffer whose lowest byte marks where the call
// starts (the buffer's address escapes: the call cannot replace the frame).
void (*volatile gRoutine)(mpz_ptr) = nullptr;
const char* volatile gMark = nullptr;
void callRoutine() {
  volatile char below[64];
  below[0] = 0;
  gMark = const_cast<const char*>(&below[0]);
  gRoutine(gTarget);
}

// The bytes of stack the routine used below its caller's frame.
std::size_t ownStack(void (*routine)(mpz_ptr)) {
  gRoutine = routine;
  const testsupport::StackUse use = testsupport::stackUseOf(callRoutine);
  const auto mark = reinterpret_cast<std::uintptr_t>(gMark);
  return use.lowest < mark ? static_cast<std::size_t>(mark - use.lowest) : 0;
}

}  // namespace

// Each routine runs, unchecked, in the kShallowBytes its thunk makes sure of below its
// caller: its own frames (measured with memory functions that use next to none; the
// runtime's own check their stack themselves) stay well within it, at most half (56 bytes
// at most here, return addresses included).
TEST(GmpThunks, GmpsInitAndClearStayWithinTheShallowThunksRoom) {
  void* (*allocate)(std::size_t);
  void* (*reallocate)(void*, std::size_t, std::size_t);
  void (*release)(void*, std::size_t);
  mp_get_memory_functions(&allocate, &reallocate, &release);
  mp_set_memory_functions(bumpAllocate, bumpReallocate, bumpRelease);
  mpz_init_set_str(gSource, "123456789012345678901234567890123456789012345678901234567890", 10);
  ASSERT_EQ(mpz_size(gSource), 4u);
  const struct {
    const char* name;
    void (*routine)(mpz_ptr);
  } cases[] = {
      {"mpz_init", init},
      {"mpz_init_set", initSet},
      {"mpz_init_set_ui", initSetUi},
      {"mpz_clear", clearAllocated},
  };
  std::thread probe([&] {
    rt::platform::clearStackGuard();
    for (const auto& c : cases) {
      if (c.routine == clearAllocated) mpz_init_set(gTarget, gSource);
      const std::size_t own = ownStack(c.routine);
      std::printf("%s: %zu bytes of stack\n", c.name, own);
      EXPECT_LE(own, rt::platform::kShallowBytes / 2) << c.name;
    }
  });
  probe.join();
  mp_set_memory_functions(allocate, reallocate, release);
}

// Without the count, GMP's memory functions are the thunks' checked ones, not GMP's own
// (which would call the C library's allocator unchecked inside the shallow room).
TEST(GmpThunks, GmpAllocatesThroughCheckedCodeFromTheStart) {
  void* (*allocate)(std::size_t);
  void* (*reallocate)(void*, std::size_t, std::size_t);
  void (*release)(void*, std::size_t);
  mp_get_memory_functions(&allocate, &reallocate, &release);
  void* (*gmpsAllocate)(std::size_t);
  mp_set_memory_functions(nullptr, nullptr, nullptr);  // GMP's own again
  mp_get_memory_functions(&gmpsAllocate, nullptr, nullptr);
  mp_set_memory_functions(allocate, reallocate, release);
  EXPECT_NE(allocate, gmpsAllocate);
  mpz_t z;
  mpz_init_set_ui(z, 7);
  mpz_mul_2exp(z, z, 1000);
  EXPECT_EQ(mpz_sizeinbase(z, 2), 1003u);
  mpz_clear(z);
}

#endif
