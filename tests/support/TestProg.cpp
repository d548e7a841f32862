// The scenario program: runs one named scenario (argv[1]) that ends the process in a way
// a test wants to observe from outside (exit status, exact output).
//
//   qsortt_testprog <scenario> [arguments for start-up, e.g. +RTS -K64k -RTS]
//
// Each scenario is an entry action that start-up runs as the main task, exactly as it
// runs the program's main, and optionally a hook that runs on the main thread just before
// the main task starts. Arguments after the scenario's name reach start-up unchanged, with
// argv[0] kept, so runtime options and the program's name behave as in the real program.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmpxx.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/ErrorLine.h"
#include "runtime/base/HeapAccounting.h"
#include "runtime/io/Handle.h"
#include "runtime/io/IOError.h"
#include "runtime/platform/SplitStack.h"
#include "runtime/process/Startup.h"
#include "runtime/sched/Counters.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Slot.h"

namespace {

std::vector<std::string> gArgs;  // the arguments after the scenario's name

bool hasArg(const char* word) {
  for (const auto& a : gArgs) {
    if (a == word) return true;
  }
  return false;
}

void say(const char* text) {
  rt::putStrLn(rt::textFromLatin1(text));
}

// ---- failures escaping main -------------------------------------------------------------

// A report text with characters above 255 and a character whose low 8 bits are zero.
void errorCallWide() {
  throw rt::ErrorCall(U"caf\u00e9 \u0141x\u0100never shown");
}

void errorCallPlain() {
  throw rt::ErrorCall(U"boom");
}

void userInterruptThrown() {
  throw rt::UserInterrupt();
}

// An IOError chosen by the arguments: stdout or no stream, EPIPE or EIO.
void ioErrorThrown() {
  rt::Handle* stream = hasArg("stdout") ? &rt::stdoutHandle() : nullptr;
  int number = hasArg("epipe") ? EPIPE : EIO;
  rt::IOError e = rt::IOError::fromErrno(number, U"hPutStr");
  if (stream != nullptr) e.completeFor(stream, U"<stdout>", U"hPutStr");
  throw e;
}

// A failure whose rendering itself fails: the handler must handle the second failure.
class RenderFails : public rt::Failure {
 public:
  rt::Text render() const override {
    if (hasArg("overflow")) throw rt::StackOverflow();
    throw rt::ErrorCall(U"second failure");
  }
};
void handlerFails() {
  throw RenderFails();
}

void badAllocThrown() {
  throw std::bad_alloc();
}

void internalError() {
  rt::internalError("scenario fault %d", 7);
}

// Output followed by a clean return; the final flush decides the status.
void writeAndReturn() {
  say("line");
}

// ---- stack overflow -----------------------------------------------------------------------

volatile bool gDeeper = true;  // always true; keeps the compiler from seeing an endless loop

int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  rt::switchPoint();
  if (!gDeeper) return depth;
  return recurse(depth + 1) + pad[0];
}

void overflowMain() {
  say("before");
  recurse(0);
}

// A forked task overflows; the main task goes on and finishes normally.
void overflowForked() {
  rt::Slot<int> done = rt::newEmptySlot<int>();
  rt::forkTask([] { recurse(0); });
  rt::forkTask([done] { rt::putSlot(done, 1); });
  rt::takeSlot(done);
  say("main done");
}

// The maximum stack size: frames of 8 KB each, a switch point in each, until the first
// argument's kilobytes of them are on the stack (about 1% more with the frames' own bytes),
// in the main task or in a forked one, which the main task waits for. (Not instrumented
// by ASan, whose red zones would make each frame some 3% larger.)
__attribute__((no_sanitize("address"))) int descend(int frames) {
  volatile char pad[8192];
  pad[0] = static_cast<char>(frames);
  rt::switchPoint();
  const int below = frames > 1 ? descend(frames - 1) : 0;
  return below + pad[0];
}

int framesAsked() {
  return gArgs.empty() ? 0 : std::atoi(gArgs[0].c_str()) / 8;
}

void depthMain() {
  descend(framesAsked());
  say("done");
}

void depthForked() {
  rt::Slot<bool> done = rt::newEmptySlot<bool>();
  rt::forkTask([done] {
    try {
      descend(framesAsked());
      rt::putSlot(done, true);
    } catch (const rt::StackOverflow&) {
      rt::putSlot(done, false);
      throw;  // reported as any failure escaping a forked task
    }
  });
  say(rt::takeSlot(done) ? "done" : "overflowed");
}

// The stack memory each waiting task holds: 1,000 tasks wait on one slot.
void blockedStacks() {
  if (!rt::platform::kSplitStack) {
    say("fixed stacks");
    return;
  }
  constexpr int kTasks = 1000;
  rt::Slot<int> gate = rt::newEmptySlot<int>();
  rt::Slot<int> started = rt::newEmptySlot<int>();
  const std::int64_t before = rt::stackBytesNow();
  for (int i = 0; i < kTasks; ++i)
    rt::forkTask([gate, started] {
      rt::putSlot(started, 1);
      rt::takeSlot(gate);
    });
  for (int i = 0; i < kTasks; ++i) rt::takeSlot(started);
  const std::int64_t perTask = (rt::stackBytesNow() - before) / kTasks;
  for (int i = 0; i < kTasks; ++i) rt::putSlot(gate, 0);
  say(std::to_string(perTask).c_str());
}

void failureForked() {
  rt::Slot<int> done = rt::newEmptySlot<int>();
  rt::forkTask([] { throw rt::ErrorCall(U"forked boom"); });
  rt::forkTask([done] { rt::putSlot(done, 1); });
  rt::takeSlot(done);
  say("main done");
}

// ---- memory ---------------------------------------------------------------------------------

// Many medium numbers that stay alive: the total passes the maximum, no single request does.
void heapGrows() {
  std::vector<mpz_class> kept;
  for (;;) kept.push_back(mpz_class(1) << (64 * 1024 * 8));  // 64 KiB each
}

// One number at least as large as the maximum (2 MiB against -M1m).
void heapOneRequest() {
  mpz_class big = mpz_class(1) << (2 * 1024 * 1024 * 8);
  say(big == 0 ? "zero" : "unreachable");
}

void heapInForkedTask() {
  rt::Slot<int> never = rt::newEmptySlot<int>();
  rt::forkTask(heapGrows);
  rt::takeSlot(never);
}

// The system refuses: the address space is limited below what one number needs.
void systemRefuses() {
  rlimit limit{512ull << 20, 512ull << 20};
  setrlimit(RLIMIT_AS, &limit);
  mpz_class big = mpz_class(1) << (1ull << 33);  // 1 GiB
  say(big == 0 ? "zero" : "unreachable");
}

void runtimeTableFails() {
  rt::allocRuntimeTable(std::size_t(1) << 62, "scenario table");
  say("unreachable");
}

// ---- stuck --------------------------------------------------------------------------------

void blockedForever() {
  rt::Slot<int> never = rt::newEmptySlot<int>();
  rt::takeSlot(never);
}

// ---- interrupts -------------------------------------------------------------------------

void readLine() {
  // The marker tells the test when to interrupt; the read follows at once.
  rt::hPutStrLn(rt::stderrHandle(), U"reading");
  rt::Text line = rt::getLine();
  say("read a line");
}

// The main task computes for ever, passing switch points, and never waits.
void computeForever() {
  rt::hPutStrLn(rt::stderrHandle(), U"computing");
  for (;;) rt::switchPoint();
}

// An interrupt is pending (held off by the mask) when the read fails at end of input: the
// read's failure is what the run reports. With "unmasked", the interrupt strikes first.
void readFailsWhileInterrupted() {
  std::optional<rt::MaskGuard> mask;
  if (!hasArg("unmasked")) mask.emplace();
  kill(getpid(), SIGINT);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) {
    rt::yieldTask();  // lets the interrupting task run
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rt::Text line = rt::getLine();
  say("read a line");
}

void waitForState() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rt::runtimeState() == rt::RuntimeState::Running &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Ctrl-C during start-up: the first one ends the run as interrupted.
void interruptOnce() {
  kill(getpid(), SIGINT);
  waitForState();
}

// A second Ctrl-C while the runtime is already interrupting ends the process at once.
void interruptTwice() {
  kill(getpid(), SIGINT);
  waitForState();
  kill(getpid(), SIGQUIT);
  std::this_thread::sleep_for(std::chrono::seconds(10));
}

// With handler installation off, a Ctrl-C before the program's handler gets the system's
// default action; this hook never returns.
void interruptUnhandled() {
  kill(getpid(), SIGINT);
  std::this_thread::sleep_for(std::chrono::seconds(10));
}

void neverReached() {
  say("unreachable");
}

// Interrupts keep arriving while the main task forks, ends, and the process shuts down:
// the interrupt path reads the main task's record while the task may be ending. The main
// task is masked, so that the interrupts stay pending and keep coming until it has ended.
void interruptAsMainEnds() {
  rt::setTaskMasked(true);
  std::thread([] {
    for (;;) {
      kill(getpid(), SIGINT);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }).detach();
  for (int i = 0; i < 100; ++i) {
    rt::forkTask([] {});
    rt::switchPoint();
  }
}

// ---- looking inside -------------------------------------------------------------------------

// Tasks in every state a task dump lists: one waits on a slot for ever, one is in a blocking
// call (a read of standard input, until it ends), one computes passing switch points, and,
// with "no-switch", one computes for 3 s without any. The main task writes "ready" once they
// are in their states, then waits for the reader (or, with "abort", aborts: a core for gdb).
void dumpScene() {
  const rt::Slot<int> never = rt::newEmptySlot<int>();
  const rt::Slot<int> done = rt::newEmptySlot<int>();
  rt::forkTask([never] { rt::takeSlot(never); });
  rt::forkTask([done] {
    rt::blockingCall([] {
      char c;
      while (read(0, &c, 1) > 0) {
      }
    });
    rt::putSlot(done, 1);
  });
  rt::forkTask([] {
    for (;;) rt::switchPoint();
  });
  if (hasArg("no-switch")) {
    rt::forkTask([] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < until) {
      }
    });
  }
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < settle) rt::yieldTask();
  rt::hPutStrLn(rt::stderrHandle(), U"ready");
  if (hasArg("abort")) abort();
  rt::takeSlot(done);
}

// A known peak of live tasks and stacks: 50 tasks, each of which has run (it checked in),
// wait at a gate together with the main task (51 alive, 51 stacks), then are let through at
// once and end on whichever workers run them; then 20 more, forked and joined one at a time.
// 70 forks in all.
void livePeak() {
  constexpr int kWave = 50;
  const rt::Slot<int> arrived = rt::newEmptySlot<int>();
  const rt::Slot<int> gate = rt::newEmptySlot<int>();
  const rt::Slot<int> left = rt::newEmptySlot<int>();
  for (int i = 0; i < kWave; ++i) {
    rt::forkTask([=] {
      rt::putSlot(arrived, i);
      rt::putSlot(left, rt::takeSlot(gate));
    });
  }
  for (int i = 0; i < kWave; ++i) rt::takeSlot(arrived);
  for (int i = 0; i < kWave; ++i) rt::putSlot(gate, i);
  for (int i = 0; i < kWave; ++i) rt::takeSlot(left);
  for (int i = 0; i < 20; ++i) {
    const rt::Slot<int> done = rt::newEmptySlot<int>();
    rt::forkTask([done] { rt::putSlot(done, 0); });
    rt::takeSlot(done);
  }
}

struct Scenario {
  void (*entry)();
  void (*hook)() = nullptr;
};

const std::map<std::string, Scenario>& scenarios() {
  static const std::map<std::string, Scenario> s = {
      {"errorcall-wide", {errorCallWide}},
      {"errorcall", {errorCallPlain}},
      {"user-interrupt", {userInterruptThrown}},
      {"ioerror", {ioErrorThrown}},
      {"handler-fails", {handlerFails}},
      {"bad-alloc", {badAllocThrown}},
      {"internal-error", {internalError}},
      {"write-and-return", {writeAndReturn}},
      {"overflow-main", {overflowMain}},
      {"overflow-forked", {overflowForked}},
      {"failure-forked", {failureForked}},
      {"depth-main", {depthMain}},
      {"depth-forked", {depthForked}},
      {"blocked-stacks", {blockedStacks}},
      {"heap-grows", {heapGrows}},
      {"heap-one-request", {heapOneRequest}},
      {"heap-forked", {heapInForkedTask}},
      {"system-refuses", {systemRefuses}},
      {"runtime-table-fails", {runtimeTableFails}},
      {"blocked-forever", {blockedForever}},
      {"read-line", {readLine}},
      {"compute-forever", {computeForever}},
      {"read-fails-interrupted", {readFailsWhileInterrupted}},
      {"interrupt-startup", {neverReached, interruptOnce}},
      {"interrupt-startup-twice", {neverReached, interruptTwice}},
      {"interrupt-unhandled", {neverReached, interruptUnhandled}},
      {"interrupt-as-main-ends", {interruptAsMainEnds}},
      {"dump-scene", {dumpScene}},
      {"live-peak", {livePeak}},
  };
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  auto it = argc >= 2 ? scenarios().find(argv[1]) : scenarios().end();
  if (it == scenarios().end()) {
    std::fprintf(stderr, "unknown scenario\n");
    return 99;
  }
  std::vector<char*> args{argv[0]};
  for (int i = 2; i < argc; ++i) {
    args.push_back(argv[i]);
    gArgs.emplace_back(argv[i]);
  }
  args.push_back(nullptr);
  if (it->second.hook != nullptr) rt::detail::setBeforeMainTaskHookForTests(it->second.hook);
  rt::runtimeMain(static_cast<int>(args.size()) - 1, args.data(), it->second.entry);
}
