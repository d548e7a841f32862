// ReadyQueue: a worker's first-in first-out queue of ready tasks, and the read-ahead of it.
//
// Owns: the order in which a worker's ready tasks run (a task that becomes ready joins the
// back; the front runs next) and the prefetch run ahead of the front. Dealing work to
// other workers takes the oldest task (the front, or the one behind the main task).
//
// The read-ahead (prefetchAhead): with many tasks queued, each was last touched a whole
// round of the queue ago, and its record and the top of its stack (its saved context and
// innermost frames) have left the caches and the TLB; fetched on demand, one line after
// the other as the resumed frames return, they cost most of a switch. So every start
// prefetches ahead of the front:
//  - records, one a start, kept kRecordsAhead ahead of the front: the queue remembers the
//    last record fetched (warmedTo_) and its place (warmedCount_), so the run grows by one
//    pointer read a start;
//  - stacks, kStacksAtOnce at a time: stacks lie megabytes apart, each top page needing a
//    page walk of its own, and a prefetch waits for its walk; issued together, they
//    overlap.
// Measured on the 10-ary tree of a million leaves on one worker (125,000 tasks alive),
// pinned, warm: one stack and one record a start took 1.28-1.35 s to 0.93-0.97 s; the
// batched stacks and the record run, 0.96-1.21 s to 0.61-0.90 s. A queue shorter than 16
// was touched too recently to gain: there a start only reads the length.
//
// Invariants: count_ is the length of the list, longest_ the most it has been; warmedTo_ is null
// (warmedCount_ 0) or a task in this queue at place warmedCount_ (1 being the front), and every
// task before it has had its record prefetched; the main task is never taken to be dealt.
// Locking: the worker's lock guards the whole queue (Worker.h); count_ is also read
// without it, as a hint, by threads looking for work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/base/IntrusiveList.h"
#include "runtime/sched/SwitchPath.h"
#include "runtime/sched/Task.h"

namespace rt {

class ReadyQueue {
 public:
  std::uint32_t size() const { return count_.load(std::memory_order_relaxed); }
  bool empty() const { return list_.empty(); }
  Task* front() const { return list_.front(); }
  bool holds(const Task* t) const { return list_.holds(t); }

  // The most tasks the queue has held at once (statistics).
  std::uint32_t longest() const { return longest_.load(std::memory_order_relaxed); }

  RT_SWITCH_PATH void pushBack(Task* t) {
    list_.pushBack(t);
    const std::uint32_t n = size() + 1;
    count_.store(n, std::memory_order_relaxed);
    if (n > longest_.load(std::memory_order_relaxed)) longest_.store(n, std::memory_order_relaxed);
  }

  // The front task, taken off the queue (null when empty).
  RT_SWITCH_PATH Task* popFront() {
    Task* t = list_.front();
    if (t == nullptr) return nullptr;
    if (warmedCount_ > 0 && --warmedCount_ == 0) warmedTo_ = nullptr;
    list_.remove(t);
    count_.store(size() - 1, std::memory_order_relaxed);
    return t;
  }

  // The oldest task other than the main task (which stays with its worker), taken off the
  // queue to be dealt to another worker; null when there is none. (The task the worker
  // starts has left the queue already: this is the one that would have run after it.)
  Task* popOldestToDeal() {
    Task* t = list_.front();
    std::uint32_t place = 1;
    if (t != nullptr && t->isMain) {
      t = List::next(t);
      place = 2;
    }
    if (t == nullptr) return nullptr;
    if (warmedCount_ >= place) {  // it lies in the prefetched run, which loses a place
      if (t == warmedTo_) warmedTo_ = List::prev(t);
      --warmedCount_;
    }
    list_.remove(t);
    count_.store(size() - 1, std::memory_order_relaxed);
    return t;
  }

  // Starts fetching what the next queued tasks will touch first (see above), while the
  // task just taken from the front runs. Prefetches never fault.
  RT_SWITCH_PATH void prefetchAhead() {
    constexpr std::uint32_t kStacksAtOnce = 8;
    constexpr std::uint32_t kRecordsAhead = kStacksAtOnce + 2;
    constexpr int kStackLines = 8;
    constexpr int kLine = 64;
    if (size() < 2 * kStacksAtOnce) return;
    // (Two records a start while the run is short, so that it reaches its length.)
    for (int step = 0; step < 2 && warmedCount_ < kRecordsAhead; ++step) {
      const Task* n = warmedTo_ ? List::next(warmedTo_) : list_.front();
      if (n == nullptr) break;
      const char* record = reinterpret_cast<const char*>(n);
      for (std::size_t at = 0; at < sizeof(Task) + kLine - 1; at += kLine)
        __builtin_prefetch(record + at);
      warmedTo_ = n;
      ++warmedCount_;
    }
    if (++startsSinceStacks_ < kStacksAtOnce) return;
    startsSinceStacks_ = 0;
    const Task* t = list_.front();
    for (std::uint32_t i = 0; i < kStacksAtOnce && t != nullptr; ++i, t = List::next(t)) {
      if (const char* sp = static_cast<const char*>(t->context)) {  // (null: not started)
        for (int line = 0; line < kStackLines; ++line) __builtin_prefetch(sp + line * kLine);
      }
    }
  }

 private:
  using List = IntrusiveList<Task, &Task::readyLinks>;

  List list_;
  std::atomic<std::uint32_t> count_{0};
  std::atomic<std::uint32_t> longest_{0};  // written under the lock, read by the report
  const Task* warmedTo_ = nullptr;
  std::uint32_t warmedCount_ = 0;
  std::uint32_t startsSinceStacks_ = 0;
};

}  // namespace rt
