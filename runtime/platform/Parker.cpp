#include "runtime/platform/Parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/platform/FaultInjection.h"

namespace rt::platform {

namespace {
void futexWait(std::atomic<std::int32_t>* addr, std::int32_t expected) {
  // An injected failure returns at once, as an interrupted wait does; park() looks again.
  if (nextCall(FaultSite::Futex).error != 0) return;
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(addr), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}
void futexWakeOne(std::atomic<std::int32_t>* addr) {
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(addr), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}
}  // namespace

void Parker::park() {
  // Notified -> empty: return at once. Empty -> parked: sleep.
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  for (;;) {
    futexWait(&state_, kParked);
    std::int32_t notified = kNotified;
    if (state_.compare_exchange_strong(notified, kEmpty, std::memory_order_acquire)) return;
  }
}

void Parker::unpark() {
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) futexWakeOne(&state_);
}

}  // namespace rt::platform
