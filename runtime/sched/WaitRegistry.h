// WaitRegistry: a worker's list of the tasks that wait on slots after running on it.
//
// Owns: the list, and the mark (Task::liveHome) that says a listed task waits now. The
// idle check reads it to find the waiting tasks, and failure delivery to find the slot a
// waiting task waits on.
//
// A task that waits is marked under the worker's lock that its switch takes anyway, and
// unmarked when it is made ready, under the lock the wake-up takes. It joins the list the
// first time it waits there and stays on it while it keeps running on that worker, so
// tasks that wait over and over (two tasks passing values back and forth) do not relink at
// every wait. It leaves the list when it finishes or is dealt to another worker, the one
// way a task changes workers.
//
// Invariants: a task is on at most one registry, that of its worker (`listedOn`); a task
// whose liveHome is set is on that worker's registry and waits on the slot `waitingOn`,
// which stays alive meanwhile (the waiting task holds it).
// Locking: the worker's lock guards the list, every listed task's links and `listedOn`,
// and changes of `liveHome` (which is atomic only so that the task's own reads need no
// lock).
#pragma once

#include <atomic>

#include "runtime/base/IntrusiveList.h"
#include "runtime/sched/SwitchPath.h"
#include "runtime/sched/Task.h"

namespace rt {

class WaitRegistry {
 public:
  // `t`, which has switched out to wait after running on the registry's worker `home`,
  // is listed (if it is not yet) and marked waiting.
  RT_SWITCH_PATH void markWaiting(Worker* home, Task* t) {
    RT_ASSERT(t->listedOn == nullptr || t->listedOn == home,
              "a waiting task is listed on its own worker's registry only");
    if (t->listedOn != home) {
      t->listedOn = home;
      list_.pushFront(t);
    }
    t->liveHome.store(home, std::memory_order_relaxed);
  }

  // `t` is made ready: no longer waiting (it stays listed).
  RT_SWITCH_PATH void unmarkWaiting(Worker* home, Task* t) {
    if (t->liveHome.load(std::memory_order_relaxed) != home) return;
    t->liveHome.store(nullptr, std::memory_order_relaxed);
  }

  // `t` leaves the list: it finishes, or moves to another worker.
  void unlist(Task* t) {
    RT_ASSERT(t->liveHome.load(std::memory_order_relaxed) == nullptr,
              "a task leaves the registry only when it is not waiting");
    list_.remove(t);
    t->listedOn = nullptr;
  }

  // Calls f(task) for every task that waits now.
  template <class F>
  void forEachWaiting(F f) const {
    for (Task* t = list_.front(); t != nullptr; t = List::next(t))
      if (t->liveHome.load(std::memory_order_relaxed) != nullptr) f(t);
  }

 private:
  using List = IntrusiveList<Task, &Task::registryLinks>;
  List list_;
};

}  // namespace rt
