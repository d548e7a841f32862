/*
 * Out-of-line entry points to enqueueInline for callers that need no inlining.
 */
#include "runtime/sched/Enqueue.h"

namespace rt {

TaskId enqueue(Worker* w, Task* t, TaskState from) { return enqueueInline(w, t, from); }

void makeReady(Task* t) { enqueueInline(t->worker, t, TaskState::Waiting); }

}  // namespace rt
