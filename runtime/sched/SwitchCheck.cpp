#include "runtime/sched/SwitchCheck.h"

#include <cstddef>

#include "runtime/sched/Task.h"
#include "runtime/sched/Worker.h"

namespace rt {

namespace detail {
#if defined(__x86_64__) && defined(__linux__)
constinit thread_local SwitchCheck tlSwitchCheck asm("qsortt_switch_check");
static_assert(offsetof(SwitchCheck, attention) == 0 && offsetof(SwitchCheck, stackLimit) == 8,
              "the loads of SwitchPoint.h");
#else
constinit thread_local SwitchCheck tlSwitchCheck;
#endif

#if !(defined(__x86_64__) && defined(__linux__))
__attribute__((noinline)) std::atomic<std::uint32_t>* switchCheckAttention() {
  return tlSwitchCheck.attention;
}
__attribute__((noinline)) const char* switchCheckStackLimit() { return tlSwitchCheck.stackLimit; }
#endif
}  // namespace detail

namespace {
std::atomic<std::uint32_t> noAttention{0};  // the flag a task without a worker looks at
}  // namespace

void setSwitchCheck(Worker* w, const Task* t) {
  detail::tlSwitchCheck.attention = w ? &w->attention : &noAttention;
  detail::tlSwitchCheck.stackLimit = t ? t->stack.limit : nullptr;
}

void clearSwitchCheck() {
  detail::tlSwitchCheck.attention = nullptr;
  detail::tlSwitchCheck.stackLimit = nullptr;
}

// Out of line: the thread-local record is found afresh (the caller may have switched
// threads).
__attribute__((noinline)) void askToGiveWay() {
  detail::tlSwitchCheck.stackLimit = detail::kGiveWayLimit;
}

__attribute__((noinline)) void stopAtNextSwitchPoint() {
  if (std::atomic<std::uint32_t>* attention = detail::tlSwitchCheck.attention)
    attention->store(kGiveWay, std::memory_order_relaxed);
}

}  // namespace rt
