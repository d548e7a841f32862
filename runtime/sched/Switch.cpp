#include "runtime/sched/Switch.h"

#include "runtime/sched/SchedState.h"
#include "runtime/sched/TimerTick.h"
#include "runtime/sched/Trace.h"

namespace rt {

void leaveTask(Task* t, SwitchReason reason) { leaveTaskInline(t, reason); }

// The slot's lock crosses the switch (released by the receiving side): the analysis
// cannot follow it.
void suspendInSlot(Task* task, SlotLock* slotLock) NO_THREAD_SAFETY_ANALYSIS {
  OsThread* self = task->runningOn;
  ensureTimer();
  RT_TRACE(trace::Kind::Wait, traceTrack(self), task->id,
           reinterpret_cast<std::uintptr_t>(task->waitingOn.load(std::memory_order_relaxed)));
  setState(task, TaskState::Running, TaskState::Waiting);
  self->pendingUnlock = slotLock;
  leaveTaskInline(task, SwitchReason::Wait);
  if (mustAbandon(task)) abandonTask(task);
}

}  // namespace rt
