// Parker: puts one OS thread to sleep until another wakes it, on the kernel's futex.
//
// A permit-based sleep: unpark() leaves a permit (several unparks leave one), park()
// consumes it or sleeps until one arrives; callers re-check their own condition after
// park() returns. No spinning and no yielding inside: the caller decides how long to spin.
// Invariants: only the owning thread parks; any thread may unpark.
#pragma once

#include <atomic>
#include <cstdint>

namespace rt::platform {

class Parker {
 public:
  void park();
  void unpark();

 private:
  static constexpr std::int32_t kEmpty = 0, kNotified = 1, kParked = -1;
  std::atomic<std::int32_t> state_{kEmpty};
};

}  // namespace rt::platform
