#include "runtime/process/Startup.h"

#include <atomic>
#include <cerrno>
#include <new>

#include "runtime/base/ErrorLine.h"
#include "runtime/base/HeapAccounting.h"
#include "runtime/base/Settings.h"
#include "runtime/io/Handle.h"
#include "runtime/io/IOError.h"
#include "runtime/platform/CodePage.h"
#include "runtime/platform/Descriptor.h"
#include "runtime/platform/Exit.h"
#include "runtime/platform/OutputFile.h"
#include "runtime/platform/ProcessBarrier.h"
#include "runtime/platform/SanitizerBuild.h"
#include "runtime/platform/Signals.h"
#include "runtime/platform/StuckExit.h"
#include "runtime/process/MemoryPolicy.h"
#include "runtime/process/Options.h"
#include "runtime/process/Report.h"
#include "runtime/process/Stats.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Task.h"
#include "runtime/sched/TaskDump.h"
#include "runtime/sched/Trace.h"

namespace rt {

namespace {

std::atomic<RuntimeState> gState{RuntimeState::Running};

bool gDefaultHandlerInstalled = false;  // written on the main thread before the main task
void (*gBeforeMainTaskHook)() = nullptr;

// A failure that keeps failing its own handling (no memory left even for the report) must
// still end the run: after this many rounds the run ends with status 1, silently.
constexpr int kMaxHandlerRounds = 8;

void advanceState(RuntimeState to) {
  RuntimeState now = gState.load();
  while (now < to && !gState.compare_exchange_weak(now, to)) {
  }
}

// The scheduler's part of the runtime options.
SchedulerConfig schedulerConfig(const RuntimeSettings& s) {
  SchedulerConfig c;
  c.workerCount = s.workerCount;
  c.timeSliceMs = s.timeSliceMs;
  c.tickMs = s.tickMs;
  c.ticksPerSlice = s.ticksPerSlice;
  c.idleIntervalMs = s.idleIntervalMs;
  c.workSharing = s.workSharing;
  c.pinWorkers = s.pinWorkers;
  c.initialStackBytes = s.initialStackBytes;
  c.maxStackBytes = s.maxStackBytes;
  return c;
}

constexpr const char* kTraceWriteFailed = "warning: failed to write trace file (%s)";

// -l (trace builds): the trace, written once at exit.
void writeTraceFile() {
  static std::atomic<bool> written{false};
  const int fd = runtimeSettings().traceFd;
  if (fd < 0 || written.exchange(true)) return;
  if (!writeTraceAtExit(fd, static_cast<int>(runtimeSettings().workerCount))) {
    const int error = errno;
    errorBelch(kTraceWriteFailed, platform::errorText(error).c_str());
  }
  platform::closeOutputFile(fd);
}

HeapCounters heapCounters() {
  return HeapCounters{static_cast<std::uint64_t>(totalHeapBytesAllocated()),
                      static_cast<std::uint64_t>(peakHeapBytes())};
}

// ---- console handlers -------------------------------------------------------------------

// The runtime's own handler, reached by an interrupt before the program's handler is in
// place: the first one ends the run as interrupted, a second one ends the process at once.
// Close, logoff and shutdown (Windows) are passed on to the system.
bool defaultConsoleHandler(platform::ConsoleEvent event) {
  if (event != platform::ConsoleEvent::CtrlC && event != platform::ConsoleEvent::CtrlBreak)
    return false;
  RuntimeState expected = RuntimeState::Running;
  if (gState.compare_exchange_strong(expected, RuntimeState::Interrupting)) {
    endRunWith(MainOutcome::Interrupted);
  } else {
    platform::exitAtOnce(kExitInterrupted);
  }
  return true;
}

// The program's handler: a new task raises UserInterrupt in the main task. The main task
// may sit in a console read, which no switch point interrupts: the main thread is woken
// out of it (repeatedly, until the process ends) so that the read returns with EINTR and
// the stream raises the pending failure.
void interruptMainTask() {
  if (Task* target = retainMainTask()) {
    throwTo(target, std::make_exception_ptr(UserInterrupt{}));
    releaseTask(target);
  }
}

// Set by the first interrupt the program's handler passes to the main task.
std::atomic<bool> gInterruptSent{false};

// A second interrupt while the first one has not ended the run yet, or one after the main
// task has finished, finds the run on its way out: it cannot change what the exit writes
// or its status, but the exit may wait for good, with the first interrupt held off, in its
// last flush, its report or the trace (output to a full pipe that nobody reads). From then
// on such a wait ends the process at once with the status the first interrupt gives; an
// exit that is not stuck completes with its output (StuckExit.h). The main thread is woken
// out of its call (and keeps being woken until the process ends), so a write that waits
// already looks at its descriptor again.
// Of the Windows-only events, close is passed on to the system; logoff and shutdown are
// taken and ignored.
bool programConsoleHandler(platform::ConsoleEvent event) {
  if (event == platform::ConsoleEvent::Close) return false;
  if (event == platform::ConsoleEvent::Logoff || event == platform::ConsoleEvent::Shutdown)
    return true;
  Task* target = retainMainTask();
  if (target == nullptr || gInterruptSent.exchange(true)) {
    if (target != nullptr) releaseTask(target);
    platform::endAtOnceWhenOutputStalls(kExitInterrupted);
    platform::wakeMainThread();
    return true;
  }
  releaseTask(target);
  try {
    forkTask(interruptMainTask);
  } catch (...) {
    interruptMainTask();  // no task could be made: deliver from here
  }
  platform::wakeMainThread();
  return true;
}

// ---- top-level handling -----------------------------------------------------------------

bool isUserInterrupt(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const UserInterrupt&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool isBrokenPipeOnStdout(const IOError& e) {
  return e.kind() == IOErrorKind::ResourceVanished && e.errorNumber() == EPIPE &&
         e.stream() == &stdoutHandle();
}

[[noreturn]] void handleTopLevel(const std::exception_ptr& failure) {
  flushStandardStreams();
  try {
    std::rethrow_exception(failure);
  } catch (const StackOverflow&) {
    reportStackOverflow(runtimeSettings().maxStackBytes);
    shutdownAndExit(kExitStackOverflow);
  } catch (const UserInterrupt&) {
    shutdownAndExit(kExitInterrupted);
  } catch (const IOError& e) {
    if (isBrokenPipeOnStdout(e)) shutdownAndExit(kExitSuccess);
    uncaughtExceptionHandler(e);
    shutdownAndExit(kExitFailure);
  } catch (const Failure& f) {
    uncaughtExceptionHandler(f);
    shutdownAndExit(kExitFailure);
  } catch (const std::bad_alloc&) {
    errorBelch("%s", kOutOfMemoryText);
    shutdownAndExit(kExitFailure);
  } catch (const std::exception& e) {
    internalError("uncaught exception in the main task: %s", e.what());
  } catch (...) {
    internalError("uncaught exception of unknown type in the main task");
  }
}

void flushDiscarding(Handle& h) {
  try {
    hFlush(h);
  } catch (...) {
    // The caller is on its way out; pending output that cannot be written is dropped.
  }
}

}  // namespace

RuntimeState runtimeState() {
  return gState.load();
}

void flushStandardStreams() {
  // A stream never used has nothing pending; creating it here would only cost memory.
  if (Handle* out = existingStandardHandle(1)) flushDiscarding(*out);
  if (Handle* err = existingStandardHandle(2)) flushDiscarding(*err);
}

void topLevelHandler(std::exception_ptr failure) {
  MaskGuard mask;
  // No interrupt can change the outcome any more. The main thread may still be woken out
  // of its writes (an interrupt came before this): the streams and the error lines try an
  // interrupted write again, so the flushes and the report stay whole.
  for (int round = 0; round < kMaxHandlerRounds; ++round) {
    try {
      handleTopLevel(failure);
    } catch (...) {
      std::exception_ptr next = std::current_exception();
      // An interrupt changes neither what the handler writes nor the status it chooses.
      if (isUserInterrupt(next) && !isUserInterrupt(failure)) continue;
      failure = next;
    }
  }
  shutdownAndExit(kExitFailure);
}

void runMainIO(EntryAction main) {
  try {
    if (!platform::addConsoleHandler(programConsoleHandler)) {
      errorBelch("warning: unable to install console event handler");
    }
    main();
    // A failure of this flush is the run's failure: output that never arrived is not success.
    hFlush(stdoutHandle());
    // An interrupt that came while the last write was in progress takes effect now: the
    // main task passes no switch point before it ends.
    checkPendingFailures();
  } catch (...) {
    topLevelHandler(std::current_exception());
  }
  if (Handle* err = existingStandardHandle(2)) flushDiscarding(*err);
}

void shutdownAndExit(int status) {
  advanceState(RuntimeState::Interrupting);
  stopAllTasks();
  advanceState(RuntimeState::ShuttingDown);
  if (gDefaultHandlerInstalled && !platform::removeConsoleHandler(defaultConsoleHandler)) {
    errorBelch("warning: failed to uninstall default console handler");
  }
  writeStatsReport();
  writeTraceFile();
  platform::exitProcess(status);
}

void runtimeMain(int argc, char** argv, EntryAction entry) {
  // The process barrier of the worker locks (OwnerBiasedLock.h), registered while this is
  // the only thread: the system then has no other thread to wait for, and the registration
  // takes 1-2 us instead of 200-300 us once the event thread exists (measured on this
  // machine's kind of virtual machine). The scheduler finds it registered.
  if (!RT_SANITIZED) platform::enableProcessBarrier();
  // First, before any other thread exists, so that every thread inherits the signal mask.
  platform::initSignals();
  // The reports of the ends that may come at any moment from here on (memory refused).
  setHeapEndReports({reportHeapExhausted, [] { errorBelch("%s", kOutOfMemoryText); },
                     reportAllocationFailure});

  // The codeset of the locale decides the process encoding of the console streams, unless
  // the code-page variables decide it: the locale is then left alone.
  if (platform::codesetNeeded()) platform::settleLocaleCodeset();

  // The settings hold their defaults from construction on; the program's name comes first
  // so that option errors carry it. Options may end the process here.
  setProgName(argc > 0 ? argv[0] : nullptr);
  processRuntimeOptions(argc, argv);
  // The clock is read only for a run that reports its times.
  if (runtimeSettings().statsMode != StatsMode::None) markStatsStart();
  installHeapAccounting();
  setHeapCountersSource(heapCounters);
  setForkedFailureReporter(reportForkedFailure);

  applyMemoryPolicy(runtimeSettings().workerCount);
  if (runtimeSettings().traceFd >= 0) trace::enable();
  startScheduler(schedulerConfig(runtimeSettings()));
  // SIGUSR2: a task dump to standard error, and the run goes on.
  platform::setDumpHandler(writeTaskDump);

  // The event thread runs even without our handlers: an interrupt that no handler takes
  // then gets the system's default action instead of waiting, blocked, for a handler. It
  // also runs the timer (time slices, the idle check), so a run without it would only half
  // work: when the system refuses the thread, the run ends here as it does when a worker
  // thread is refused, as one for which the system lacks memory ("out of memory", 1). The
  // allocation-failure report and 254 are the runtime's own tables', which a thread is not.
  if (!platform::startConsoleEvents()) outOfMemory();
  if (runtimeSettings().installSignalHandlers) {
    gDefaultHandlerInstalled = platform::addConsoleHandler(defaultConsoleHandler);
    if (!gDefaultHandlerInstalled) errorBelch("warning: failed to install default console handler");
  }
  if (gBeforeMainTaskHook != nullptr) gBeforeMainTaskHook();

  // An interrupt that came before the main task could start has already ended the run.
  MainOutcome outcome = MainOutcome::Interrupted;
  if (gState.load() == RuntimeState::Running) {
    outcome = runMainTask([entry] { runMainIO(entry); });
  }

  int status = kExitSuccess;
  switch (outcome) {
    case MainOutcome::Completed:
      status = kExitSuccess;
      break;
    case MainOutcome::Interrupted:
      errorBelch("interrupted");
      status = kExitInterrupted;
      break;
    case MainOutcome::HeapExhausted:
      status = kExitHeapExhausted;  // the report is out already
      break;
  }

  shutdownAndExit(status);
}

namespace detail {
void setBeforeMainTaskHookForTests(void (*hook)()) {
  gBeforeMainTaskHook = hook;
}
}  // namespace detail

}  // namespace rt
