// Ticker: the ticker's bookkeeping, shared by the event threads of every system; see Ticker.h.
#include "runtime/platform/Ticker.h"

namespace rt::platform {

bool TickerSchedule::start(std::int64_t intervalNs, Ticker tick, void* context) {
  MutexLock lock(mu_);
  tick_ = tick;
  context_ = context;
  intervalNs_ = intervalNs;
  ticking_ = true;
  ++changes_;
  return true;
}

bool TickerSchedule::resume() {
  MutexLock lock(mu_);
  if (tick_ == nullptr) return false;
  ++changes_;
  if (ticking_) return false;
  ticking_ = true;
  return true;
}

void TickerSchedule::stop(bool waitForTick, bool onEventThread) {
  {
    MutexLock lock(mu_);
    tick_ = nullptr;
    context_ = nullptr;
    ticking_ = false;
  }
  if (waitForTick && !onEventThread) {
    MutexLock wait(tickMu_);  // a tick in progress has returned
  }
}

std::int64_t TickerSchedule::waitNs() {
  bool ticking;
  {
    MutexLock lock(mu_);
    ticking = ticking_ && tick_ != nullptr && intervalNs_ > 0;
    sawIntervalNs_ = intervalNs_;
    if (ticking && (!sawTicking_ || changes_ != sawChanges_))
      nextTick_ = Clock::now() + std::chrono::nanoseconds(sawIntervalNs_);  // (re)started
    sawChanges_ = changes_;
  }
  sawTicking_ = ticking;
  if (!ticking) return -1;
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(nextTick_ - Clock::now()).count();
  return ns < 0 ? 0 : ns;
}

void TickerSchedule::runIfDue() {
  if (!sawTicking_ || Clock::now() < nextTick_) return;
  runTick();
  const auto interval = std::chrono::nanoseconds(sawIntervalNs_);
  nextTick_ += interval;
  // Fell far behind (a suspended process): no burst of ticks to catch up.
  if (Clock::now() > nextTick_ + 10 * interval) nextTick_ = Clock::now() + interval;
}

// Runs the ticker once, unless it was stopped meanwhile; pauses it when it asks to.
void TickerSchedule::runTick() {
  MutexLock running(tickMu_);
  Ticker tick;
  void* context;
  std::uint64_t changes;
  {
    MutexLock lock(mu_);
    if (!ticking_ || tick_ == nullptr) return;
    tick = tick_;
    context = context_;
    changes = changes_;
  }
  if (tick(context)) return;
  MutexLock lock(mu_);
  if (changes_ == changes) ticking_ = false;  // no resume came in meanwhile
}

}  // namespace rt::platform
