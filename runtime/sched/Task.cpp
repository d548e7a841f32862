#include "runtime/sched/Task.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "runtime/base/FreeBlocks.h"
#include "runtime/base/HeapAccounting.h"
#include "runtime/platform/Clock.h"
#include "runtime/platform/SanitizerBuild.h"
#include "runtime/platform/ThreadOwned.h"
#include "runtime/platform/VirtualMemory.h"
#include "runtime/base/RecordCensus.h"

#if RT_ASAN
#include <sanitizer/asan_interface.h>
#endif
#if RT_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace rt {

std::atomic<std::uint32_t> gTaskClockMs{0};
std::atomic<std::int64_t> gTaskClockOriginNs{0};

void startTaskClock() {
  gTaskClockOriginNs.store(platform::monotonicNs(), std::memory_order_relaxed);
  gTaskClockMs.store(0, std::memory_order_relaxed);
}

std::uint32_t taskClockMsAt(std::int64_t monotonicNs) {
  const std::int64_t ns = monotonicNs - gTaskClockOriginNs.load(std::memory_order_relaxed);
  return ns > 0 ? static_cast<std::uint32_t>(ns / 1000000) : 0;
}

std::uint32_t taskClockNowMs() { return taskClockMsAt(platform::monotonicNs()); }

void advanceTaskClock() { gTaskClockMs.store(taskClockNowMs(), std::memory_order_relaxed); }

namespace {

// What a live task's stack is charged in the heap count (setTaskStackCharge); 0 until the
// first scheduler's start sets it.
std::size_t gStackCharge = 0;
std::size_t stackCharge() { return gStackCharge; }

}  // namespace

void setTaskStackCharge(std::size_t initialStackBytes) {
  // The charge of the first scheduler stays: a record charged by one must be discharged
  // the same, and tests start several in one process.
  if (gStackCharge == 0) gStackCharge = std::max(platform::pageSize(), initialStackBytes);
}

namespace {

// Freed task records, for this thread's next forks (ThreadOwned: the records go back to
// the allocator when the thread ends, on every system).
struct TaskRecordsTag;
using ThreadRecords = platform::ThreadOwned<FreeBlocks<4096>, TaskRecordsTag>;

}  // namespace

Task* createTask(TaskAction action, bool isMain) {
  noteAllocated(stackCharge());
  FreeBlocks<4096>* records = ThreadRecords::get();
  void* record = records != nullptr ? records->take(sizeof(Task)) : std::malloc(sizeof(Task));
  if (record == nullptr) return nullptr;
  Task* task = new (record) Task;  // (the members initialise themselves: no bulk zeroing)
  RT_CENSUS(tasks, 1);
  task->action = std::move(action);
  task->isMain = isMain;
#if RT_TSAN
  task->sanitizerFiber = __tsan_create_fiber(0);
#endif
  return task;
}

void retireTask(Task* task) {
  RT_ASSERT(task->state == TaskState::Finished, "a task gives back what it held once finished");
#if RT_TSAN
  if (task->sanitizerFiber) __tsan_destroy_fiber(task->sanitizerFiber);
  task->sanitizerFiber = nullptr;
#endif
  const Stack stack = task->stack;
#if RT_ASAN
  // A task's last frames never return (it leaves for good from inside them), so their
  // redzones stay poisoned; the next task on this stack must not find them there.
  if (stack.valid() && stack.pooled && task->context != nullptr) {
    char* sp = static_cast<char*>(task->context);
    __asan_unpoison_memory_region(sp, static_cast<std::size_t>(stack.top - sp));
  }
#endif
  if (stack.valid()) StackPool::release(stack, task->wentDeep);  // (the main thread's own: left alone)
  noteReleased(stackCharge());
  RT_CENSUS(tasks, -1);
  releaseTask(task);
}

void retainTask(Task* task) {
  RT_ASSERT(task->refs.load(std::memory_order_relaxed) > 0, "a reference taken to a live record");
  task->refs.fetch_add(1, std::memory_order_relaxed);
}

void releaseTask(Task* task) {
  // The last reference needs no locked decrement: whoever holds the only one is the only
  // one who can change the count (a new one is taken only from a live reference, or under
  // a lock that the task's end takes before it drops its own).
  if (task->refs.load(std::memory_order_acquire) != 1 &&
      task->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  task->~Task();
  if (FreeBlocks<4096>* records = ThreadRecords::get())
    records->give(task);
  else
    std::free(task);
}

Task::~Task() {
  while (PendingFailure* node = pendingFailures) {
    pendingFailures = node->earlier;
    delete node;
  }
}

void Task::postFailure(std::exception_ptr failure) {
  auto* node = new PendingFailure{std::move(failure), nullptr};  // (allocated unlocked)
  failureLock.lock();
  node->earlier = pendingFailures;
  pendingFailures = node;
  hasPendingFailure.store(true, std::memory_order_release);
  failureLock.unlock();
}

std::exception_ptr Task::takePendingFailure() {
  failureLock.lock();
  // The first sent is the last in the list (lists are short: failures are rare).
  PendingFailure** first = &pendingFailures;
  while (*first != nullptr && (*first)->earlier != nullptr) first = &(*first)->earlier;
  PendingFailure* node = *first;
  *first = nullptr;
  hasPendingFailure.store(pendingFailures != nullptr, std::memory_order_relaxed);
  failureLock.unlock();
  if (node == nullptr) return nullptr;
  std::exception_ptr e = std::move(node->failure);
  delete node;
  return e;
}

}  // namespace rt
