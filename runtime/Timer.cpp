/*
 * Runs one thread that calls the tick function on a steady-clock schedule, pauses it when a tick
 * reports idleness until resumeSlow, and ends it through stop or stopAndJoin.
 */
#include "runtime/Timer.h"

#include <chrono>

namespace rt {

void Timer::start(std::int64_t tickMs, TickFn onTick) {
  // Later calls keep the first interval and callback.
  if (started_) return;
  started_ = true;
  tickMs_ = tickMs;
  onTick_ = onTick;
  thread_ = std::thread([this] { loop(); });
}

void Timer::loop() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_) {
    // Each deadline follows the previous deadline, not the current time, so a slow tick does not
    // shift the ticks after it.
    next += std::chrono::milliseconds(tickMs_);
    if (cv_.wait_until(lock, next, [this] { return stopped_; })) break;
    // The lock is dropped around onTick so that resume and stop never wait for a tick to finish.
    lock.unlock();
    bool busy = onTick_();
    lock.lock();
    if (!busy && !stopped_) {
      paused_ = true;
      pausedHint_.store(true, std::memory_order_relaxed);
      cv_.wait(lock, [this] { return !paused_ || stopped_; });
      // A resumed timer starts its schedule again from now rather than making up the paused ticks.
      next = Clock::now();
    } else if (Clock::now() > next + std::chrono::milliseconds(10 * tickMs_)) {
      // With tickMs 20, this takes being more than 200 ms past the deadline.
      next = Clock::now();  // fell far behind (suspended process): do not burst
    }
  }
}

void Timer::resumeSlow() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (paused_) {
    paused_ = false;
    pausedHint_.store(false, std::memory_order_relaxed);
    cv_.notify_one();
  }
}

void Timer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cv_.notify_one();
  }
  // The process ends without waiting for the thread; it leaves its loop on its own.
  if (thread_.joinable()) thread_.detach();
}

void Timer::stopAndJoin() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cv_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  started_ = false;
}

}  // namespace rt
