// Trace: the scheduling trace of a trace build (-l), in the Trace Event format that
// Perfetto's UI and chrome://tracing open.
//
// Owns: the trace points (RT_TRACE), the per-thread event buffers, and the writing of the
// file at exit. Built only with QSORTT_TRACE (the `trace` preset): elsewhere every trace
// point compiles to nothing, and -l is refused. In a trace build without -l each trace point
// is one load of a flag set at start-up and one branch that always goes the same way:
// measured, +13 instructions a ping-pong round trip (856 -> 869) and a fork and join
// (1,251 -> 1,264), and no difference in time beyond the noise (docs/runtime.md, "The
// scheduling trace").
//
// What is recorded, and on which track (a track is a "thread" of the file):
//  - worker k (one track per worker): each stretch a task runs there (a slice "task N",
//    closed when the next one starts or the worker goes idle, is handed on or released for
//    a blocking call, so slices on one worker never overlap), forks (child and parent),
//    waits on a slot (the slot's address), wake-ups (with a flow arrow from the waker's
//    slice to the woken task's next slice), tasks that gave way, tasks dealt to another
//    worker, stuck-task failures and ends;
//  - the main thread and each worker thread: its tasks' blocking calls (slices);
//  - the timer (the signal thread, qsortt-sigtimer): time slices it ended.
// Each thread appends to a buffer of its own (no lock, no shared write); the buffers are
// written out at exit, in time order per track. A buffer holds at most kMaxEvents events;
// later ones are dropped and counted, and the file says how many ("events_dropped").
//
// Invariants: a buffer is written by its thread alone; an event below the count its thread
// published is complete. The flag is set before any other runtime thread exists and never
// changes.
// Locking: the list of buffers has a mutex (taken when a thread's buffer is made and when
// the file is written); appending takes none.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace rt::trace {

enum class Kind : std::uint8_t {
  Slice,       // a task ran on a worker: task, a = start, b = end (ns)
  Fork,        // task forked: task = child, a = parent
  Wait,        // task waits: a = the slot's address
  Wake,        // task woken: a = the waker (0: not a task), b = the flow's id
  Arrive,      // the woken task starts: b = the flow's id
  Blocking,    // a blocking call: task, a = start, b = end (ns)
  SliceEnded,  // the timer ended a slice: task = the running task, a = the worker
  GaveWay,     // task gave way to a ready task
  Dealt,       // task dealt to worker a
  Stuck,       // task found stuck, a = the slot's address
  End,         // task ended (a = 1: abandoned when the run ended, added at exit)
};

// Tracks: workers 0..N-1 are tracks 1..N; then these, and kThreadTracks + k for the
// blocking calls of worker thread k.
inline constexpr std::uint32_t kMainThreadTrack = 10000;
inline constexpr std::uint32_t kTimerTrack = 10001;
inline constexpr std::uint32_t kThreadTracks = 20000;
inline std::uint32_t workerTrack(int index) {
  return static_cast<std::uint32_t>(index) + 1;
}

// At most this many events per thread.
inline constexpr std::uint32_t kMaxEvents = 1u << 20;

#if QSORTT_TRACE
inline constexpr bool kTraceBuild = true;
// -l was given: set at start-up, before any other runtime thread, and cleared when the
// trace is written at exit (a relaxed load is a plain load).
extern std::atomic<bool> gOn;
#else
inline constexpr bool kTraceBuild = false;
inline constexpr bool gOn = false;
#endif

// Starts the trace (start-up, with -l): time stamps count from now.
void enable();

// Records an event on the calling thread's buffer (trace builds; see RT_TRACE).
void emit(Kind kind, std::uint32_t track, std::uint64_t task, std::uint64_t a = 0,
          std::uint64_t b = 0);

// The clock the trace uses (ns).
std::int64_t now();

// The id of the flow arrow from the waker of `task`'s wait number `waitSeq` to the task's
// next slice: unique while a task waits fewer than 2^21 times, and exact in a JSON reader
// that holds numbers as doubles while task ids stay below 2^32.
inline std::uint64_t wakeFlow(std::uint64_t task, std::uint32_t waitSeq) {
  return (task << 21) | (waitSeq & ((1u << 21) - 1));
}

// Stops the trace: later trace points record nothing.
void stop();

// A slice still open on a worker when the trace stopped (a task that ran on when the run
// ended): its track, its task and when it began.
struct OpenSlice {
  std::uint32_t track;
  std::uint64_t task;
  std::int64_t since;
};

// Writes the trace to `fd` (Trace Event JSON); `workers` names the worker tracks. Tracing
// stops first; the slices in `stillOpen` are closed at `at`. False when the write failed.
// (The scheduler gathers the open slices: writeTraceAtExit, Scheduler.h.)
bool writeTrace(int fd, int workers, const std::vector<OpenSlice>& stillOpen, std::int64_t at);

}  // namespace rt::trace

// A trace point: nothing in builds without QSORTT_TRACE; one predictable branch in a trace
// build without -l.
#if QSORTT_TRACE
#define RT_TRACE(...)                                                          \
  do {                                                                         \
    if (__builtin_expect(::rt::trace::gOn.load(std::memory_order_relaxed), 0)) \
      ::rt::trace::emit(__VA_ARGS__);                                          \
  } while (0)
#define RT_TRACE_ON() __builtin_expect(::rt::trace::gOn.load(std::memory_order_relaxed), 0)
#else
#define RT_TRACE(...) ((void)0)
#define RT_TRACE_ON() false
#endif
