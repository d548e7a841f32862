// TaskDump: a listing of every live task and every worker, written on request while the
// run goes on (SIGUSR2, through start-up's handler), and the same listing for the tasks the
// idle check found stuck (trace builds).
//
// Owns: the request and the gathering. The requester (the signal thread) numbers the
// request, raises kDumpRequest in the scheduler's serve requests and kDumpAsked in every
// worker's attention flag, and wakes sleeping owners. Each worker's serving thread answers
// with what only it may read safely, its running task (its own task, alive), together with
// its queue, its waiting tasks and its tasks in blocking calls, all under its lock: from a
// switch point of the running task (which goes on with its slice), or from its scheduling
// loop (after a switch, or woken from its idle wait). The requester waits for the answers
// at most kAnswerWaitMs, asking again every millisecond (a start in between clears the
// flag); a worker that has not answered by then is listed from its lock alone, as running a
// task that computes without reaching a switch point: it is never waited for. A free worker
// (no thread) is listed by the requester itself.
//
// For each task: its identifier, its state (ready on worker k, running on worker k, waiting
// on slot s, in a blocking call), its parent, and how long it has been in that state (to
// the timer's tick, to the time the dump is taken: Task.h, gTaskClockMs). A worker that
// does not answer is listed with the id of its running task, which it keeps (runningId).
// Tasks between two states (being forked, or
// switching out to wait) are not listed; the header gives the count of live tasks.
//
// Invariants: one request at a time (the requester is one thread, and a mutex serialises
// callers); an answer belongs to the request whose number it carries; only tasks that are
// alive while their worker's lock is held are read (queued, waiting, in a blocking call,
// or the answering thread's own).
// Locking: each worker's lock while its part is gathered or read (one at a time); the
// request mutex around a whole dump, below the workers' locks (platform/LockOrder.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/sched/Task.h"

namespace rt {

struct Worker;

// How long the requester waits for the workers' answers.
inline constexpr int kAnswerWaitMs = 100;

// The dump text: a header line, one line per worker, one per task (in identifier order).
// Called from a thread outside the tasks (the signal thread); bounded by kAnswerWaitMs.
std::string taskDumpText();

// Writes taskDumpText() to standard error (the SIGUSR2 handler).
void writeTaskDump();

// For the serving thread of `w`, with w's lock held: answers a pending request, if any and
// not answered yet. `running`: the task this thread runs now (null in its scheduling loop).
void answerTaskDumpLocked(Worker* w, const Task* running);
// The same, taking w's lock.
void answerTaskDump(Worker* w, const Task* running);

// Whether a request waits for `w`'s answer (the idle wait looks).
bool taskDumpAsked(const Worker* w);

// One line per task of `tasks`, each waiting on a slot (the idle check's stuck tasks, in
// trace builds), in the dump's form.
std::string stuckTasksText(const std::vector<const Task*>& tasks);

}  // namespace rt
