// Timer: the runtime's clock, ticking every tick interval while the runtime needs it.
//
// Owns: the tick interval, the scheduler's tick callback and the paused state. The ticks
// run on the console event thread (platform/Signals), so the runtime keeps one thread of
// its own for both. Each tick calls the scheduler's onTick(), which ends time slices and
// counts idleness; onTick returns false when the runtime has gone idle, and the timer then
// pauses until resume() (called when a task runs again), so an idle process does not keep
// ticking. The timer runs no task.
//
// Invariants: at most one timer ticks at a time; once stopped it never ticks again.
// Locking: the ticker's settings are guarded inside platform/Signals; pausedHint_ is set by
// the tick that pauses the timer, before the pause takes effect, so that a resume() racing
// with it is never lost; it is read without a lock on the scheduling path.
#pragma once

#include <atomic>
#include <cstdint>

namespace rt {

class Timer {
 public:
  using TickFn = bool (*)();

  // Starts ticking every `tickMs` milliseconds (> 0), on the first call only.
  void start(std::int64_t tickMs, TickFn onTick);
  // Wakes a paused timer. Cheap when it is not paused.
  void resume() {
    if (pausedHint_.load(std::memory_order_relaxed)) resumeSlow();
  }
  // Called by a tick that will pause the timer, before it wakes anything: a task started by
  // what it wakes then resumes the timer (resume() sees the hint) instead of finding it
  // still ticking and the pause taking effect after it.
  void pausing() { pausedHint_.store(true, std::memory_order_relaxed); }
  // Stops ticking for good; does not wait for a tick in progress.
  void stop();
  // Stops and waits for a tick in progress (tests only, when nothing else can call in).
  void stopAndJoin();

 private:
  void resumeSlow();
  static bool tick(void* timer);

  std::atomic<bool> pausedHint_{false};
  bool started_ = false;
  TickFn onTick_ = nullptr;
};

}  // namespace rt
