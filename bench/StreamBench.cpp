// Console stream throughput, each beside the C library's stdio doing the same work in the
// same run (a FILE* with a buffer of the same size is what a C++ program would reach for).
// Writes: lines with CR LF ends into /dev/null, block-buffered. Reads: the lines of a
// 256 KiB file. The read is measured both on a plain thread and inside the main task,
// where every descriptor read is a blocking call that hands the worker over.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/io/Encoding.h"
#include "runtime/io/Handle.h"
#include "runtime/io/IOError.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/base/Settings.h"
#include "runtime/process/MemoryPolicy.h"

namespace {

constexpr unsigned kUtf8 = 65001;
const std::string kLine = "Digite o numero de threads [1,2,3,4,5,6,7,8,9] 12345 \xC3\xA7";

// A temporary file of CR LF lines, removed at exit.
const std::string& linesFile() {
  static const std::string path = [] {
    char name[] = "/tmp/qsortt-streambench-XXXXXX";
    int fd = ::mkstemp(name);
    std::string data;
    while (data.size() < 256 * 1024) data += kLine + "\r\n";
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      std::abort();
    ::close(fd);
    static std::string keep = name;
    std::atexit([] { ::unlink(keep.c_str()); });
    return std::string(name);
  }();
  return path;
}

std::int64_t fileSize() {
  static const std::int64_t size = [] {
    int fd = ::open(linesFile().c_str(), O_RDONLY);
    off_t n = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return static_cast<std::int64_t>(n);
  }();
  return size;
}

// Runs `body` as the main task of a one-worker runtime.
template <class F>
void inMainTask(F&& body) {
  rt::RuntimeSettings& s = rt::runtimeSettings();
  s = rt::RuntimeSettings{};
  rt::applyMemoryPolicy(s.workerCount);  // as start-up does
  rt::startScheduler(rt::SchedulerConfig{});
  rt::runMainTask([&] { body(); });
  rt::shutdownSchedulerForTests();
}

void writeLinesOurs(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY);
  auto out = rt::makeHandleForTesting(U"<stdout>", fd, rt::StreamDirection::Write,
                                      rt::BufferMode::BlockBuffering, rt::codecForCodePage(kUtf8));
  const rt::Text line = rt::textFromUtf8(kLine);
  for (auto _ : state) rt::hPutStrLn(*out, line);
  rt::hFlush(*out);
  out.reset();
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLine.size() + 2));
}

void writeLinesStdio(benchmark::State& state) {
  std::FILE* f = std::fopen("/dev/null", "w");
  std::setvbuf(f, nullptr, _IOFBF, rt::kStreamByteBufferSize);
  const std::string line = kLine + "\r\n";
  for (auto _ : state) std::fputs(line.c_str(), f);
  std::fclose(f);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

std::size_t readAllLinesOurs() {
  int fd = ::open(linesFile().c_str(), O_RDONLY);
  auto in = rt::makeHandleForTesting(U"<stdin>", fd, rt::StreamDirection::Read,
                                     rt::BufferMode::BlockBuffering, rt::codecForCodePage(kUtf8));
  std::size_t lines = 0;
  try {
    for (;;) {
      benchmark::DoNotOptimize(rt::hGetLine(*in));
      ++lines;
    }
  } catch (const rt::IOError&) {
  }
  in.reset();
  ::close(fd);
  return lines;
}

void readLinesOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readAllLinesOurs());
  state.SetBytesProcessed(state.iterations() * fileSize());
}

void readLinesOursInTask(benchmark::State& state) {
  inMainTask([&] {
    for (auto _ : state) benchmark::DoNotOptimize(readAllLinesOurs());
  });
  state.SetBytesProcessed(state.iterations() * fileSize());
}

// The peer: getline() with the CR of each line end dropped, as the stream does.
void readLinesStdio(benchmark::State& state) {
  for (auto _ : state) {
    std::FILE* f = std::fopen(linesFile().c_str(), "r");
    std::setvbuf(f, nullptr, _IOFBF, rt::kStreamByteBufferSize);
    char* buf = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    std::size_t lines = 0;
    while ((n = ::getline(&buf, &cap, f)) > 0) {
      if (n > 0 && buf[n - 1] == '\n') --n;
      if (n > 0 && buf[n - 1] == '\r') --n;
      benchmark::DoNotOptimize(std::string(buf, static_cast<std::size_t>(n)));
      ++lines;
    }
    std::free(buf);
    std::fclose(f);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * fileSize());
}

}  // namespace

BENCHMARK(writeLinesOurs);
BENCHMARK(writeLinesStdio);
BENCHMARK(readLinesOurs);
BENCHMARK(readLinesOursInTask);
BENCHMARK(readLinesStdio);
