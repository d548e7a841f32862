#include "runtime/platform/Signals.h"

#include "runtime/platform/Mutex.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "runtime/platform/SignalMask.h"
#include "runtime/platform/Thread.h"

namespace rt::platform {

namespace {

constexpr int kMaxHandlers = 8;
constexpr std::int64_t kWakeIntervalNs = 10 * 1000 * 1000;
// It takes signals and runs the timer's ticks: there is no timer thread of its own.
constexpr const char* kEventThreadName = "qsortt-sigtimer";

using Clock = std::chrono::steady_clock;

// Leaked on purpose: the event thread may use it while the process exits.
struct State {
  Mutex mu_{LockRank::ConsoleEvents};
  ConsoleHandler handlers_[kMaxHandlers] GUARDED_BY(mu_) = {};  // [0] registered first
  int count_ GUARDED_BY(mu_) = 0;
  DumpHandler dump_ GUARDED_BY(mu_) = nullptr;
  // Set once the event thread runs; it starts under startMu_, which is never held
  // together with mu_, so that the new thread never waits for its starter.
  Mutex startMu_{LockRank::EventThreadStart};
  std::atomic<bool> threadStarted_{false};
  pthread_t mainThread_{};
  pthread_t eventThread_{};
  std::atomic<bool> initialised_{false};
  std::atomic<bool> wakeMain_{false};

  // The ticker. tickMu_ is held while a tick runs, so that stopTicker(true) can wait for
  // one in progress; the event thread takes mu_ inside it, never the other way round.
  Mutex tickMu_{LockRank::Ticker};
  Ticker tick_ GUARDED_BY(mu_) = nullptr;
  void* tickContext_ GUARDED_BY(mu_) = nullptr;
  std::int64_t tickNs_ GUARDED_BY(mu_) = 0;
  bool ticking_ GUARDED_BY(mu_) = false;
  std::uint64_t tickerChanges_ GUARDED_BY(mu_) = 0;  // counts starts and resumes
};

State& state() {
  static State* s = new State();
  return *s;
}

// A task dump request: the handler registered, if any (none yet: the request is dropped).
void dispatchDump(State& s) {
  DumpHandler handler;
  {
    MutexLock lock(s.mu_);
    handler = s.dump_;
  }
  if (handler != nullptr) handler();
}

thread_local bool tOnEventThread = false;

// Its only purpose is to interrupt a system call. With segmented task stacks it runs on the
// thread's alternate stack and without the stack check (SplitStack.h): the guard may be a
// task segment's.
extern "C" void onWakeSignal(int) __attribute__((no_split_stack));
extern "C" void onWakeSignal(int) {}

// An event that no handler took: what the process would have done without us.
void defaultAction(int sig) {
  if (ignoredAtStart(sig)) return;
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // only if the default action did not end the process
}

void dispatch(int sig) {
  State& s = state();
  ConsoleHandler copy[kMaxHandlers];
  int n;
  {
    MutexLock lock(s.mu_);
    n = s.count_;
    for (int i = 0; i < n; ++i) copy[i] = s.handlers_[i];
  }
  ConsoleEvent event = sig == SIGINT ? ConsoleEvent::CtrlC : ConsoleEvent::CtrlBreak;
  for (int i = n - 1; i >= 0; --i) {
    if (copy[i](event)) return;
  }
  defaultAction(sig);
}

timespec toTimespec(std::int64_t ns) {
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Runs the ticker once, unless it was stopped meanwhile; pauses it when it asks to.
void runTick(State& s) {
  MutexLock running(s.tickMu_);
  Ticker tick;
  void* context;
  std::uint64_t changes;
  {
    MutexLock lock(s.mu_);
    if (!s.ticking_ || s.tick_ == nullptr) return;
    tick = s.tick_;
    context = s.tickContext_;
    changes = s.tickerChanges_;
  }
  if (tick(context)) return;
  MutexLock lock(s.mu_);
  if (s.tickerChanges_ == changes) s.ticking_ = false;  // no resume came in meanwhile
}

void* eventThreadMain(void*) {
  pthread_setname_np(pthread_self(), kEventThreadName);  // (Thread.h: startPermanentThread)
  tOnEventThread = true;
  State& s = state();
  sigset_t set = blockedEverywhere();
  Clock::time_point nextTick{};
  std::uint64_t seenChanges = 0;
  bool wasTicking = false;
  for (;;) {
    bool ticking;
    std::int64_t tickNs;
    {
      MutexLock lock(s.mu_);
      ticking = s.ticking_ && s.tick_ != nullptr && s.tickNs_ > 0;
      tickNs = s.tickNs_;
      if (ticking && (!wasTicking || s.tickerChanges_ != seenChanges))
        nextTick = Clock::now() + std::chrono::nanoseconds(tickNs);  // (re)started
      seenChanges = s.tickerChanges_;
    }
    wasTicking = ticking;

    // Wait for a console event, a change of state or the next deadline.
    std::int64_t waitNs = -1;  // for ever
    if (ticking) {
      waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(nextTick - Clock::now())
                   .count();
      if (waitNs < 0) waitNs = 0;
    }
    if (s.wakeMain_.load(std::memory_order_acquire)) {
      pthread_kill(s.mainThread_, kWakeSignal);
      if (waitNs < 0 || waitNs > kWakeIntervalNs) waitNs = kWakeIntervalNs;
    }
    int sig = -1;
    if (waitNs < 0) {
      if (sigwait(&set, &sig) != 0) sig = -1;
    } else if (waitNs > 0) {
      timespec interval = toTimespec(waitNs);
      sig = sigtimedwait(&set, nullptr, &interval);
    }
    if (sig == SIGINT || sig == SIGQUIT) dispatch(sig);
    if (sig == kDumpSignal) dispatchDump(s);

    if (ticking && Clock::now() >= nextTick) {
      runTick(s);
      nextTick += std::chrono::nanoseconds(tickNs);
      // Fell far behind (a suspended process): no burst of ticks to catch up.
      if (Clock::now() > nextTick + std::chrono::nanoseconds(10 * tickNs))
        nextTick = Clock::now() + std::chrono::nanoseconds(tickNs);
    }
  }
  return nullptr;
}

// Makes the event thread look at its state again. Called with mu_ held or not.
void poke(State& s) {
  if (s.threadStarted_.load(std::memory_order_acquire) && !tOnEventThread)
    pthread_kill(s.eventThread_, eventThreadSignal());
}

// Starts the event thread once. Called without mu_, which the new thread takes first.
bool ensureEventThread(State& s) {
  if (s.threadStarted_.load(std::memory_order_acquire)) return true;
  MutexLock lock(s.startMu_);
  if (s.threadStarted_.load(std::memory_order_relaxed)) return true;
  // The thread takes every signal that is not ours to handle elsewhere.
  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, SIGSEGV);
  sigdelset(&all, SIGBUS);
  sigdelset(&all, SIGFPE);
  sigdelset(&all, SIGILL);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  // The thread starts on the caller's processor (the main thread's, at start-up) and stays
  // there. It sleeps nearly all the time, and a thread asleep on another processor costs
  // a wake-up of that processor twice in every run: when it starts, and when the process
  // ends (the end of a process wakes each of its threads to end it, and the parent learns
  // of the end only after the last one). On the caller's processor both are a switch.
  ThreadPlacement placement;
  placement.processor = currentProcessor();
  const bool started = startPermanentThread(&s.eventThread_, eventThreadMain, nullptr, placement);
  // Once the thread runs, the caller leaves the console signals to it; without it, the
  // caller keeps the mask it had (on the main thread: the console signals unblocked, so
  // that an interrupt gets the system's default action at once).
  if (started) {
    sigset_t blocked = blockedEverywhere();
    for (int sig : {SIGINT, SIGQUIT, kDumpSignal, eventThreadSignal()})
      if (sigismember(&blocked, sig)) sigaddset(&old, sig);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return false;
  s.threadStarted_.store(true, std::memory_order_release);
  return true;
}

}  // namespace

void initSignals() {
  State& s = state();
  if (s.initialised_.exchange(true)) return;
  s.mainThread_ = pthread_self();

  recordConsoleSignalsAtStart();

  // The event thread's own signal and the dump request stay blocked from here on: only the
  // event thread takes them (a request before the runtime has a dump handler is dropped,
  // never the system's default action, which would end the process).
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, eventThreadSignal());
  sigaddset(&own, kDumpSignal);
  pthread_sigmask(SIG_BLOCK, &own, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  struct sigaction wake {};
  wake.sa_handler = onWakeSignal;
  sigemptyset(&wake.sa_mask);
  wake.sa_flags = SA_ONSTACK;  // no SA_RESTART: the interrupted call must return
  sigaction(kWakeSignal, &wake, nullptr);

  // The event thread starts at once: an interrupt must act when it comes, whatever start-up
  // is doing (waiting for a FIFO to open, for a full pipe to take its option errors). With
  // no handler registered yet, the thread gives it the system's default action. If the
  // thread cannot start, the console signals stay unblocked on this thread, where the system
  // acts on them itself; start-up then ends the run (startConsoleEvents()).
  ensureEventThread(s);
}

bool startConsoleEvents() {
  return ensureEventThread(state());
}

bool addConsoleHandler(ConsoleHandler handler) {
  State& s = state();
  if (!ensureEventThread(s)) return false;
  MutexLock lock(s.mu_);
  if (s.count_ == kMaxHandlers) return false;
  s.handlers_[s.count_++] = handler;
  return true;
}

bool removeConsoleHandler(ConsoleHandler handler) {
  State& s = state();
  MutexLock lock(s.mu_);
  for (int i = s.count_ - 1; i >= 0; --i) {
    if (s.handlers_[i] != handler) continue;
    for (int j = i; j + 1 < s.count_; ++j) s.handlers_[j] = s.handlers_[j + 1];
    --s.count_;
    return true;
  }
  return false;
}

void setDumpHandler(DumpHandler handler) {
  State& s = state();
  MutexLock lock(s.mu_);
  s.dump_ = handler;
}

void wakeMainThread() {
  State& s = state();
  s.wakeMain_.store(true, std::memory_order_release);
  // Off the event thread, the event thread may sit in sigwait without a time-out: wake the
  // main thread once from here; the event thread repeats it after its next event.
  if (!tOnEventThread) pthread_kill(s.mainThread_, kWakeSignal);
}

void stopWakingMainThread() {
  state().wakeMain_.store(false, std::memory_order_release);
}

bool startTicker(std::int64_t intervalNs, Ticker tick, void* context) {
  State& s = state();
  if (!ensureEventThread(s)) return false;
  {
    MutexLock lock(s.mu_);
    s.tick_ = tick;
    s.tickContext_ = context;
    s.tickNs_ = intervalNs;
    s.ticking_ = true;
    ++s.tickerChanges_;
  }
  // Poked with mu_ released: woken on this processor, the event thread would otherwise
  // find mu_ held, sleep on it and be woken again (two more switches and futex calls).
  poke(s);
  return true;
}

void resumeTicker() {
  State& s = state();
  {
    MutexLock lock(s.mu_);
    if (s.tick_ == nullptr) return;
    ++s.tickerChanges_;
    if (s.ticking_) return;
    s.ticking_ = true;
  }
  poke(s);  // with mu_ released (startTicker)
}

void stopTicker(bool waitForTick) {
  State& s = state();
  {
    MutexLock lock(s.mu_);
    s.tick_ = nullptr;
    s.tickContext_ = nullptr;
    s.ticking_ = false;
  }
  if (waitForTick && !tOnEventThread) {
    MutexLock wait(s.tickMu_);  // a tick in progress has returned
  }
}

bool onMainThread() {
  State& s = state();
  return s.initialised_.load() && pthread_equal(s.mainThread_, pthread_self());
}

}  // namespace rt::platform
