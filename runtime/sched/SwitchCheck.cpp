#include "runtime/sched/SwitchCheck.h"

#include <cstddef>

#include "runtime/platform/ThreadWord.h"
#include "runtime/sched/Task.h"
#include "runtime/sched/Worker.h"

namespace rt {

namespace detail {
#if defined(__x86_64__) && defined(__linux__)
constinit thread_local SwitchCheck tlSwitchCheck asm("qsortt_switch_check");
static_assert(offsetof(SwitchCheck, attention) == 0 && offsetof(SwitchCheck, stackLimit) == 8,
              "the loads of SwitchCheck.h");
#else
constinit thread_local SwitchCheck tlSwitchCheck;
#endif

#if !(defined(__x86_64__) && defined(__linux__))
namespace {
// The calling thread's record, found through a word that is read without a call where
// thread-locals need one (ThreadWord.h: on Windows, where every access of the emulated
// tlSwitchCheck costs a call into winpthreads' key table). Its address is set at the
// thread's first setSwitchCheck; until then the thread runs no task.
using RecordWord = platform::ThreadWord<SwitchCheck>;
SwitchCheck* record() { return static_cast<SwitchCheck*>(RecordWord::get()); }
}  // namespace

static SwitchCheck* ownRecord() {
  SwitchCheck* r = record();
  if (r == nullptr) [[unlikely]] {
    r = &tlSwitchCheck;
    RecordWord::set(r);
  }
  return r;
}

__attribute__((noinline)) std::atomic<std::uint32_t>* switchCheckAttention() {
  const SwitchCheck* r = record();
  return r != nullptr ? r->attention : nullptr;
}
__attribute__((noinline)) const char* switchCheckStackLimit() {
  const SwitchCheck* r = record();
  return r != nullptr ? r->stackLimit : nullptr;
}
#else
static SwitchCheck* ownRecord() { return &tlSwitchCheck; }
#endif
}  // namespace detail

namespace {
std::atomic<std::uint32_t> noAttention{0};  // the flag a task without a worker looks at
}  // namespace

void setSwitchCheck(Worker* w, const Task* t) {
  detail::SwitchCheck* r = detail::ownRecord();
  r->attention = w ? &w->attention : &noAttention;
  r->stackLimit = t ? t->stack.limit : nullptr;
}

void clearSwitchCheck() {
  detail::SwitchCheck* r = detail::ownRecord();
  r->attention = nullptr;
  r->stackLimit = nullptr;
}

// Out of line: the thread-local record is found afresh (the caller may have switched
// threads).
__attribute__((noinline)) void askToGiveWay() {
  detail::ownRecord()->stackLimit = detail::kGiveWayLimit;
}

__attribute__((noinline)) void stopAtNextSwitchPoint() {
  if (std::atomic<std::uint32_t>* attention = detail::ownRecord()->attention)
    attention->store(kGiveWay, std::memory_order_relaxed);
}

}  // namespace rt
