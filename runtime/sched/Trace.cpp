/*
 * Each thread records fixed-size events into a buffer of its own, made at its first event and
 * listed in a global vector under a mutex, so that appending takes no lock. emit writes the event
 * first and then publishes the new count with a release store. writeTrace stops tracing and reads
 * every buffer up to its acquired count. It adds the slices still open and an end for each task
 * forked but never ended, sorts the events by start time, and renders them as Trace Event JSON
 * after metadata naming each track. Without QSORTT_TRACE the same functions do nothing, and
 * writeTrace reports success.
 */
#include "runtime/sched/Trace.h"

#if QSORTT_TRACE

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "runtime/platform/Clock.h"
#include "runtime/platform/Mutex.h"
#include "runtime/platform/OutputFile.h"

namespace rt::trace {

std::atomic<bool> gOn{false};

namespace {

// For Slice and Blocking, a and b hold the start and end in ns and ts is not rendered. Every other
// kind is placed at ts.
struct Event {
  std::int64_t ts;
  std::uint64_t task;
  std::uint64_t a;
  std::uint64_t b;
  std::uint32_t track;
  Kind kind;
};

constexpr std::uint32_t kChunkEvents = 4096;
// 2^20 / 4096 = 256 chunk pointers per buffer.
constexpr std::uint32_t kMaxChunks = kMaxEvents / kChunkEvents;

// A thread's events, in chunks made as they fill (so a thread that traces little costs
// little); the chunk pointers are set before the count that covers them is published.
struct Buffer {
  std::atomic<Event*> chunks[kMaxChunks] = {};
  std::atomic<std::uint32_t> count{0};
  std::atomic<std::uint64_t> dropped{0};
};

// Set by enable: every rendered time stamp is relative to it, and it is the floor for the last
// instant in writeTrace.
std::int64_t gOriginNs = 0;
platform::Mutex gBuffersMutex{LockRank::TraceBuffers};
std::vector<Buffer*> gBuffers GUARDED_BY(gBuffersMutex);
// The calling thread's buffer, null until its first emit.
constinit thread_local Buffer* tBuffer = nullptr;

// The mutex is taken once per thread, at its first event; later calls only read the thread_local.
Buffer& ownBuffer() {
  if (tBuffer == nullptr) {
    auto* b = new Buffer();
    platform::MutexLock lock(gBuffersMutex);
    gBuffers.push_back(b);
    tBuffer = b;
  }
  return *tBuffer;
}

// ns to microseconds with three decimals, e.g. 1234567 -> "1234.567". A time before the origin is
// clamped to 0.
std::string micros(std::int64_t ns) {
  if (ns < 0) ns = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64 ".%03" PRId64, ns / 1000, ns % 1000);
  return buf;
}

// The value is written as a quoted JSON string, e.g. 255 -> "0xff", not as a number.
std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "\"0x%" PRIx64 "\"", v);
  return buf;
}

// The fields every event shares (pid is always 1, tid is the track). The caller appends the rest
// and the closing brace.
std::string common(const char* ph, const char* name, const char* cat, std::uint32_t track,
                   std::int64_t ts) {
  return std::string("{\"ph\":\"") + ph + "\",\"name\":\"" + name + "\",\"cat\":\"" + cat +
         "\",\"pid\":1,\"tid\":" + std::to_string(track) + ",\"ts\":" + micros(ts - gOriginNs);
}

// "s":"t" scopes the instant to its track.
std::string instant(const char* name, const Event& e, const std::string& args) {
  return common("i", name, "task", e.track, e.ts) + ",\"s\":\"t\",\"args\":{" + args + "}}";
}

std::string taskArg(std::uint64_t task) {
  return "\"task\":" + std::to_string(task);
}

// The event's lines in the file (a wake-up is an instant and a flow's start).
void render(const Event& e, std::vector<std::string>& out) {
  switch (e.kind) {
    case Kind::Slice:
    case Kind::Blocking: {
      const bool run = e.kind == Kind::Slice;
      const std::string name = run ? "task " + std::to_string(e.task) : "blocking call";
      out.push_back(common("X", name.c_str(), run ? "run" : "blocking", e.track,
                           static_cast<std::int64_t>(e.a)) +
                    ",\"dur\":" + micros(static_cast<std::int64_t>(e.b - e.a)) + ",\"args\":{" +
                    taskArg(e.task) + "}}");
      return;
    }
    case Kind::Fork:
      out.push_back(instant("fork", e, taskArg(e.task) + ",\"parent\":" + std::to_string(e.a)));
      return;
    case Kind::Wait:
      out.push_back(instant("wait", e, taskArg(e.task) + ",\"slot\":" + hex(e.a)));
      return;
    case Kind::Wake:
      out.push_back(instant("wake", e,
                            taskArg(e.task) + ",\"waker\":" + std::to_string(e.a) +
                                ",\"flow\":" + std::to_string(e.b)));
      out.push_back(common("s", "wake", "wake", e.track, e.ts) + ",\"id\":" + std::to_string(e.b) +
                    "}");
      return;
    case Kind::Arrive:
      // The flow's end; bp "e" binds it to the slice that encloses it, the woken task's next
      // slice.
      out.push_back(common("f", "wake", "wake", e.track, e.ts) +
                    ",\"bp\":\"e\",\"id\":" + std::to_string(e.b) + "}");
      return;
    case Kind::SliceEnded:
      out.push_back(
          instant("slice ended", e, taskArg(e.task) + ",\"worker\":" + std::to_string(e.a)));
      return;
    case Kind::GaveWay:
      out.push_back(instant("gave way", e, taskArg(e.task)));
      return;
    case Kind::Dealt:
      out.push_back(instant("dealt", e, taskArg(e.task) + ",\"to_worker\":" + std::to_string(e.a)));
      return;
    case Kind::Stuck:
      out.push_back(instant("stuck", e, taskArg(e.task) + ",\"slot\":" + hex(e.a)));
      return;
    case Kind::End:
      // a is non-zero only for the ends that writeTrace adds for tasks still alive.
      out.push_back(
          instant("end", e, taskArg(e.task) + (e.a != 0 ? ",\"abandoned_at_exit\":true" : "")));
      return;
  }
}

// With workers = 4: tracks 1..4 are "worker 0".."worker 3", and 20003 is "qsortt-w3 blocking
// calls". Any other track is "track N".
std::string trackName(std::uint32_t track, int workers) {
  if (track >= 1 && track <= static_cast<std::uint32_t>(workers))
    return "worker " + std::to_string(track - 1);
  if (track == kMainThreadTrack) return "main thread";
  if (track == kTimerTrack) return "timer (qsortt-sigtimer)";
  if (track > kThreadTracks)
    return "qsortt-w" + std::to_string(track - kThreadTracks) + " blocking calls";
  return "track " + std::to_string(track);
}

}  // namespace

void enable() {
  // The origin is set before the flag, so no event is stamped against an unset origin.
  gOriginNs = platform::monotonicNs();
  gOn.store(true, std::memory_order_relaxed);
}

std::int64_t now() {
  return platform::monotonicNs();
}

void emit(Kind kind, std::uint32_t track, std::uint64_t task, std::uint64_t a, std::uint64_t b) {
  Buffer& buf = ownBuffer();
  // Only this thread writes the count, so a relaxed load sees its own last store.
  const std::uint32_t n = buf.count.load(std::memory_order_relaxed);
  if (n >= kMaxEvents) {
    buf.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A chunk is made at each multiple of 4096: n = 4096 is slot 0 of chunk 1. A failed allocation
  // drops the event, as a full buffer does.
  Event* chunk = buf.chunks[n / kChunkEvents].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new (std::nothrow) Event[kChunkEvents];
    if (chunk == nullptr) {
      buf.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    buf.chunks[n / kChunkEvents].store(chunk, std::memory_order_relaxed);
  }
  chunk[n % kChunkEvents] = Event{platform::monotonicNs(), task, a, b, track, kind};
  // The release store follows the event's write; it pairs with the acquire load in writeTrace, so
  // every event below the count is complete.
  buf.count.store(n + 1, std::memory_order_release);
}

void stop() { gOn.store(false, std::memory_order_relaxed); }

bool writeTrace(int fd, int workers, const std::vector<OpenSlice>& stillOpen,
                std::int64_t at) {
  gOn.store(false, std::memory_order_relaxed);
  std::vector<Event> events;
  std::uint64_t dropped = 0;
  for (const OpenSlice& open : stillOpen)
    events.push_back(Event{at, open.task, static_cast<std::uint64_t>(open.since),
                           static_cast<std::uint64_t>(at), open.track, Kind::Slice});
  {
    platform::MutexLock lock(gBuffersMutex);
    for (Buffer* b : gBuffers) {
      // Events past the count read here are left out.
      const std::uint32_t n = b->count.load(std::memory_order_acquire);
      for (std::uint32_t i = 0; i < n; ++i)
        events.push_back(
            b->chunks[i / kChunkEvents].load(std::memory_order_relaxed)[i % kChunkEvents]);
      dropped += b->dropped.load(std::memory_order_relaxed);
    }
  }
  // Sort key: the start of a slice, else the instant. stable_sort keeps buffer order among equal
  // keys.
  auto start = [](const Event& e) {
    return e.kind == Kind::Slice || e.kind == Kind::Blocking ? static_cast<std::int64_t>(e.a)
                                                             : e.ts;
  };
  std::stable_sort(events.begin(), events.end(),
                   [&](const Event& x, const Event& y) { return start(x) < start(y); });
  // A task still alive when the run ends (it had put its last value, and the main task
  // ended before it did) is abandoned with the process: its end is the trace's last instant.
  {
    // Replays forks and ends in time order; last becomes the latest slice end or instant seen.
    std::set<std::uint64_t> alive;
    std::int64_t last = gOriginNs;
    for (const Event& e : events) {
      if (e.kind == Kind::Fork) alive.insert(e.task);
      if (e.kind == Kind::End) alive.erase(e.task);
      last = std::max(last, e.kind == Kind::Slice || e.kind == Kind::Blocking
                                ? static_cast<std::int64_t>(e.b)
                                : e.ts);
    }
    // Each task still alive gets an End at last on the main thread track, with a = 1 to mark it
    // abandoned.
    for (std::uint64_t task : alive)
      events.push_back(Event{last, task, 1, 0, kMainThreadTrack, Kind::End});
  }
  // An ordered set, so sort_index follows the track numbers: workers first, then the main thread,
  // the timer and the thread tracks. Every worker is named even if it recorded nothing.
  std::set<std::uint32_t> tracks;
  for (int k = 0; k < workers; ++k) tracks.insert(workerTrack(k));
  tracks.insert(kMainThreadTrack);
  tracks.insert(kTimerTrack);
  for (const Event& e : events) tracks.insert(e.track);

  std::string out =
      "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"events_dropped\":" + std::to_string(dropped) +
      "},\n\"traceEvents\":[\n";
  out += "{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":1,\"args\":{\"name\":\"qsortt\"}}";
  int order = 0;
  for (std::uint32_t t : tracks) {
    out += ",\n{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":1,\"tid\":" + std::to_string(t) +
           ",\"args\":{\"name\":\"" + trackName(t, workers) + "\"}}";
    out +=
        ",\n{\"ph\":\"M\",\"name\":\"thread_sort_index\",\"pid\":1,\"tid\":" + std::to_string(t) +
        ",\"args\":{\"sort_index\":" + std::to_string(order++) + "}}";
  }
  if (dropped > 0) {
    // A global instant at ts 0 reports the drop count in the viewer.
    out += ",\n{\"ph\":\"i\",\"s\":\"g\",\"name\":\"" + std::to_string(dropped) +
           " events dropped (at most " + std::to_string(kMaxEvents) +
           " per thread)\",\"pid\":1,\"tid\":" + std::to_string(kMainThreadTrack) + ",\"ts\":0}";
  }
  std::vector<std::string> lines;
  bool ok = true;
  for (const Event& e : events) {
    lines.clear();
    render(e, lines);
    for (const std::string& line : lines) out += ",\n" + line;
    // Once the text passes 1 MiB it is written and cleared. The write comes before `&& ok`, so
    // later pieces are still written after a failure, and ok stays false.
    if (out.size() > (1u << 20)) {  // written as it grows
      ok = platform::writeFully(fd, out) && ok;
      out.clear();
    }
  }
  // Closes the traceEvents array and the object.
  out += "\n]}\n";
  ok = platform::writeFully(fd, out) && ok;
  return ok;
}

}  // namespace rt::trace

#else  // QSORTT_TRACE

namespace rt::trace {
// Trace points compile to nothing in these builds; writeTrace writes nothing and succeeds.
void enable() {}
void emit(Kind, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t) {}
std::int64_t now() {
  return 0;
}
void stop() {}
bool writeTrace(int, int, const std::vector<OpenSlice>&, std::int64_t) {
  return true;
}
}  // namespace rt::trace

#endif  // QSORTT_TRACE
