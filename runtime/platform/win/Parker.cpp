// Parker, on Windows: the same permit protocol as on Linux, sleeping in WaitOnAddress (the
// futex's counterpart; measured under wine64: 18-25 us a ping-pong round, against 29-37 us
// for an SRW lock with a condition variable and 286-754 us for std::condition_variable).
#include "runtime/platform/Parker.h"

#include <windows.h>

#include "runtime/platform/FaultInjection.h"

namespace rt::platform {

namespace {
void addressWait(std::atomic<std::int32_t>* addr, std::int32_t expected) {
  // An injected failure returns at once, as a spurious wake-up does; park() looks again.
  if (nextCall(FaultSite::Futex).error != 0) return;
  WaitOnAddress(reinterpret_cast<volatile void*>(addr), &expected, sizeof expected, INFINITE);
}
}  // namespace

void Parker::park() {
  // Notified -> empty: return at once. Empty -> parked: sleep.
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  for (;;) {
    addressWait(&state_, kParked);
    std::int32_t notified = kNotified;
    if (state_.compare_exchange_strong(notified, kEmpty, std::memory_order_acquire)) return;
  }
}

void Parker::unpark() {
  if (state_.exchange(kNotified, std::memory_order_release) == kParked)
    WakeByAddressSingle(reinterpret_cast<void*>(&state_));
}

}  // namespace rt::platform
