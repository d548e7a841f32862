#include "runtime/sched/Timer.h"

#include "runtime/platform/Signals.h"
#include "runtime/sched/Task.h"

namespace rt {

void Timer::start(std::int64_t tickMs, TickFn onTick) {
  if (started_) return;
  onTick_ = onTick;
  pausedHint_.store(false, std::memory_order_relaxed);
  // A timer that cannot start leaves time slices unended and the idle check off; the run
  // itself goes on (tasks still give way when they wait or fork).
  started_ = platform::startTicker(tickMs * 1000000, tick, this);
}

bool Timer::tick(void* timer) {
  auto* self = static_cast<Timer*>(timer);
  bool busy = self->onTick_();
  if (!busy) self->pausedHint_.store(true, std::memory_order_relaxed);
  return busy;
}

void Timer::resumeSlow() {
  advanceTaskClock();  // stood still while the timer was paused
  pausedHint_.store(false, std::memory_order_relaxed);
  platform::resumeTicker();
}

void Timer::stop() {
  if (started_) platform::stopTicker(false);
}

void Timer::stopAndJoin() {
  if (started_) platform::stopTicker(true);
  started_ = false;
}

}  // namespace rt
