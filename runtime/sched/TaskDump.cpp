/*
 * Produces a listing of every worker and live task, on request, while tasks keep running.
 * taskDumpText takes a new request number and raises the request flag, then asks each worker that
 * has a thread until it answers or kAnswerWaitMs passes. Each serving thread answers through
 * answerTaskDumpLocked, which stores an answer tagged with that number in its worker. Afterwards
 * the requester takes each matching answer under the worker's lock, or builds that worker's
 * listing itself. It then sorts the task lines by identifier and prefixes them with a header and
 * the worker lines.
 */
#include "runtime/sched/TaskDump.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "runtime/base/ErrorLine.h"
#include "runtime/platform/Mutex.h"
#include "runtime/platform/OutputFile.h"
#include "runtime/sched/Counters.h"
#include "runtime/sched/SchedPolicy.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/SlotCore.h"

namespace rt {

namespace {

platform::Mutex gDumpMutex{LockRank::TaskDump};  // one dump at a time

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is cut to 255 characters, since vsnprintf writes at most sizeof buf bytes and always
// ends them with a terminator.
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// "for 1.240s", from the task's stamp to the time now (Task.h: exact to the timer's tick).
std::string howLong(const Task* t) {
  // Without ticks the state stamps are not advanced, so no duration is printed.
  if (gSched == nullptr || gSched->tickMs <= 0) return "(time not kept: timer off)";
  const std::uint32_t now = taskClockNowMs();
  const std::uint32_t since = t->stateSinceMs;
  // A stamp later than now (unsigned 32-bit milliseconds) gives 0 rather than a huge difference.
  // For example, now 5240 and since 4000 gives ms 1240, printed as "for 1.240s".
  const std::uint32_t ms = now > since ? now - since : 0;
  return format("for %u.%03us", ms / 1000, ms % 1000);
}

std::string taskName(const Task* t) {
  return t->isMain ? format("task %" PRIu64 " (main)", t->id) : format("task %" PRIu64, t->id);
}

std::string parentPart(const Task* t) {
  return t->parent != 0 ? format(", parent %" PRIu64, t->parent) : std::string();
}

std::string threadName(const OsThread* th) {
  if (th == nullptr) return "no thread";
  return th->isMain ? std::string("the main thread") : format("qsortt-w%d", th->number);
}

std::string waitingLine(const Task* t) {
  return taskName(t) +
         format(": waiting on slot %p ",
                static_cast<const void*>(t->waitingOn.load(std::memory_order_relaxed))) +
         howLong(t) + parentPart(t);
}

// What `w` holds that can be read under its lock alone: its queue, its waiting tasks, its
// tasks in blocking calls.
void gatherLocked(Worker* w, WorkerDumpAnswer& a) REQUIRES(w->lock) {
  using Ready = IntrusiveList<Task, &Task::readyLinks>;
  for (const Task* t = w->queue.front(); t != nullptr; t = Ready::next(t))
    a.taskLines.emplace_back(t->id, taskName(t) + format(": ready on worker %d ", w->index) +
                                        howLong(t) + parentPart(t));
  w->registry.forEachWaiting(
      [&](const Task* t) { a.taskLines.emplace_back(t->id, waitingLine(t)); });
  for (const Task* t = w->blocking.front(); t != nullptr; t = Ready::next(t))
    a.taskLines.emplace_back(t->id, taskName(t) +
                                        format(": in a blocking call (from worker %d) ", w->index) +
                                        howLong(t) + parentPart(t));
}

std::string readyCount(Worker* w) REQUIRES(w->lock) {
  return format("worker %d: %u ready, ", w->index, w->queue.size());
}

// The requester's own listing of `w`, which did not answer (or has no thread).
WorkerDumpAnswer listWithoutAnswer(Worker* w, bool asked) {
  WorkerDumpAnswer a;
  w->lock.lockRarely(currentThread());
  a.workerLine = readyCount(w);
  if (w->owner == nullptr) {
    a.workerLine += "free (no thread)";
  } else if (w->running.load(std::memory_order_relaxed) != nullptr && asked) {
    // (Its record is not read: only its thread knows it is alive. The id is the worker's.)
    a.workerLine += format("running task %" PRIu64 ", served by ",
                           w->runningId.load(std::memory_order_relaxed)) +
                    threadName(w->owner) +
                    format(
                        ", no answer in %d ms: its running task computes without reaching a "
                        "switch point",
                        kAnswerWaitMs);
  } else {
    a.workerLine += "served by " + threadName(w->owner) + ", no answer";
  }
  gatherLocked(w, a);
  w->lock.unlock();
  return a;
}

}  // namespace

bool taskDumpAsked(const Worker* w) {
  const Sched& s = *gSched;
  // A request is pending for `w` while the flag is raised and `w`'s last answered number differs
  // from the current request number.
  return (s.serveRequests.load(std::memory_order_relaxed) & kDumpRequest) != 0 &&
         w->dumpAnswered.load(std::memory_order_relaxed) !=
             s.dumpSeq.load(std::memory_order_relaxed);
}

void answerTaskDumpLocked(Worker* w, const Task* running) {
  w->lock.assertHeld();
  Sched& s = *gSched;
  const std::uint64_t seq = s.dumpSeq.load(std::memory_order_acquire);
  // Returns when the requester has already lowered the flag (its wait is over) or when this
  // request is already answered, so repeated calls for one request do nothing.
  if ((s.serveRequests.load(std::memory_order_relaxed) & kDumpRequest) == 0 ||
      w->dumpAnswer.seq == seq)
    return;
  drainInbox(w);  // (the tasks made ready there are listed as ready)
  WorkerDumpAnswer a;
  a.seq = seq;
  a.workerLine = readyCount(w);
  if (running != nullptr) {
    a.workerLine +=
        format("running task %" PRIu64 ", served by ", running->id) + threadName(currentThread());
    a.taskLines.emplace_back(running->id, taskName(running) +
                                              format(": running on worker %d ", w->index) +
                                              howLong(running) + parentPart(running));
  } else {
    a.workerLine += "idle, served by " + threadName(currentThread());
  }
  gatherLocked(w, a);
  w->dumpAnswer = std::move(a);
  // The release store pairs with the requester's acquire load, which then stops asking this
  // worker.
  w->dumpAnswered.store(seq, std::memory_order_release);
}

void answerTaskDump(Worker* w, const Task* running) {
  w->lock.lock(currentThread());
  answerTaskDumpLocked(w, running);
  w->lock.unlock();
}

std::string taskDumpText() {
  Sched* sp = gSched;
  if (sp == nullptr) return {};
  Sched& s = *sp;
  platform::MutexLock one(gDumpMutex);
  OsThread* self = currentThread();
  // The number is the value after the increment: with dumpSeq at 4, this request is 5, and only
  // answers carrying 5 are used.
  const std::uint64_t seq = s.dumpSeq.fetch_add(1, std::memory_order_acq_rel) + 1;
  s.serveRequests.fetch_or(kDumpRequest, std::memory_order_release);
  // Records which workers had a thread when asked, so that listWithoutAnswer can tell a silent
  // thread from one that arrived late.
  std::vector<bool> asked(static_cast<std::size_t>(s.workerCount), false);
  // Asks every worker with a thread, again each millisecond until it answers: a task start
  // clears the flag, and an owner may go to sleep just after it was looked at.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  for (;;) {
    bool all = true;
    for (int i = 0; i < s.workerCount; ++i) {
      Worker& w = s.workers[i];
      if (w.dumpAnswered.load(std::memory_order_acquire) == seq) continue;
      OsThread* wake = nullptr;
      w.lock.lockRarely(self);
      if (w.owner != nullptr) {
        all = false;
        asked[static_cast<std::size_t>(i)] = true;
        w.attention.fetch_or(kDumpAsked, std::memory_order_relaxed);
        // The sleeping mark is cleared under the lock, but the owner is woken only after the lock
        // is released.
        if (w.ownerSleeping) {
          w.ownerSleeping = false;
          wake = w.owner;
        }
      }
      w.lock.unlock();
      if (wake != nullptr) wake->wake.unpark();
    }
    // The loop ends once every worker with a thread has answered or the deadline has passed; a
    // worker without a thread does not hold it up.
    if (all || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Once the flag is lowered, an owner that reaches a switch point late finds no request and
  // writes no answer.
  s.serveRequests.fetch_and(~kDumpRequest, std::memory_order_release);

  std::vector<std::string> workerLines;
  std::vector<std::pair<std::uint64_t, std::string>> taskLines;
  for (int i = 0; i < s.workerCount; ++i) {
    Worker& w = s.workers[i];
    WorkerDumpAnswer a;
    w.lock.lockRarely(self);
    // An answer left from an earlier request carries an older number and is ignored; that worker
    // is then listed by the requester.
    const bool answered = w.dumpAnswer.seq == seq;
    if (answered) a = std::move(w.dumpAnswer);
    w.lock.unlock();
    if (!answered) a = listWithoutAnswer(&w, asked[static_cast<std::size_t>(i)]);
    workerLines.push_back(std::move(a.workerLine));
    for (auto& line : a.taskLines) taskLines.push_back(std::move(line));
  }
  // The lines of all workers are merged and sorted in ascending identifier order, whichever worker
  // they came from.
  std::sort(taskLines.begin(), taskLines.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  // Tasks that are between two states are alive but not listed, so the live count can be larger
  // than the listed count.
  const std::int64_t word = liveCountNow();
  std::string out;
  const auto& name = progName();
  out += (name ? *name + ": " : std::string()) +
         format("task dump: %d workers, %" PRId64 " tasks alive, %" PRIu64 " listed\n",
                s.workerCount, detail::liveHalf(word),
                static_cast<std::uint64_t>(taskLines.size()));
  for (const std::string& line : workerLines) out += "  " + line + '\n';
  for (const auto& line : taskLines) out += "  " + line.second + '\n';
  return out;
}

void writeTaskDump() {
  // Descriptor 2 is standard error.
  platform::writeFully(2, taskDumpText());
}

std::string stuckTasksText(const std::vector<const Task*>& tasks) {
  std::string out;
  const auto& name = progName();
  out += (name ? *name + ": " : std::string()) + format("%" PRIu64 " stuck tasks\n",
                                                        static_cast<std::uint64_t>(tasks.size()));
  // Each stuck task is printed in the same form as a waiting task in the dump.
  for (const Task* t : tasks) out += "  " + waitingLine(t) + '\n';
  return out;
}

}  // namespace rt
