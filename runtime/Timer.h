// Timer: the thread that ticks every tick interval while the runtime needs it.
//
// Owns: the timer thread, its tick interval and its paused state. Each tick calls the
// scheduler's onTick(), which ends time slices and counts idleness; onTick returns false
// when the runtime has gone idle, and the timer then pauses until resume() (called when a
// task runs again), so an idle process does not keep ticking. The timer runs no task.
//
// Invariants: at most one timer thread; once stopped it never ticks again.
// Locking: mutex_ guards paused_ and stopped_; pausedHint_ mirrors paused_ for a
// lock-free check on the scheduling path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace rt {

class Timer {
 public:
  using TickFn = bool (*)();

  // Starts ticking every `tickMs` milliseconds (> 0). The thread is started on the first
  // call only.
  void start(std::int64_t tickMs, TickFn onTick);
  // Wakes a paused timer. Cheap when it is not paused.
  void resume() {
    if (pausedHint_.load(std::memory_order_relaxed)) resumeSlow();
  }
  // Stops ticking for good; does not wait for the thread (it may be mid-tick).
  void stop();
  // Stops and joins the thread (tests only, when nothing else can call in).
  void stopAndJoin();
  bool running() const { return started_; }

 private:
  void resumeSlow();
  void loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  bool paused_ = false;   // guarded by mutex_
  bool stopped_ = false;  // guarded by mutex_
  std::atomic<bool> pausedHint_{false};
  bool started_ = false;
  std::int64_t tickMs_ = 20;
  TickFn onTick_ = nullptr;
  std::thread thread_;
};

}  // namespace rt
