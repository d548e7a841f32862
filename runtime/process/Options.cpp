/*
 * Turns the words of the options environment variable and the +RTS sections of the command line
 * into runtime settings. splitArguments separates program from runtime arguments;
 * parseRuntimeOptions then runs a Parser over the runtime arguments in order, writing into the
 * settings record and reporting through an OptionsIo. Most errors are recorded and processing goes
 * on, ending with the usage text. Size and percentage errors stop at once. Once every argument is
 * in, the timer intervals are reconciled with the tick. processRuntimeOptions supplies the
 * process's real streams, acts on the outcome and compacts argv to the program arguments.
 */
#include "runtime/process/Options.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "runtime/base/ErrorLine.h"
#include "runtime/platform/Cpu.h"
#include "runtime/platform/Exit.h"
#include "runtime/platform/OutputFile.h"
#include "runtime/process/OptionsText.h"
#include "runtime/process/Stats.h"
#include "runtime/sched/Trace.h"

namespace rt {

namespace {

// ---- messages ----------------------------------------------------------------------------

constexpr const char* kUnexpectedArg = "unexpected RTS argument: %s";
constexpr const char* kBadN = "bad value for -N";
constexpr const char* kBadE = "bad value for -e";
constexpr const char* kSizeRange = "error in RTS option %s: size outside allowed range (%lu - %lu)";
constexpr const char* kBadOption = "bad RTS option: %s";
constexpr const char* kBadHeapProfile = "invalid heap profile option: %s";
constexpr const char* kXbNeedsArg = "-xb: requires argument";
constexpr const char* kCantOpenStats = "Can't open stats file %s\n";
constexpr const char* kCantOpenTrace = "Can't open trace file %s";
constexpr const char* kTraceSuffix = ".trace.json";  // -l alone: <program name>.trace.json
constexpr const char* kNeedsDebug = "the flag %s requires the program to be built with -debug";
constexpr const char* kNeedsProf = "the flag %s requires the program to be built with -prof";
constexpr const char* kNeedsTicky = "the flag %s requires the program to be built with -ticky";
constexpr const char* kNeedsEventlog =
    "the flag %s requires the program to be built with -eventlog or -debug";
constexpr const char* kIncomplete = "incomplete RTS option: %s";
constexpr const char* kUnknown = "unknown RTS option: %s";

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first measures the text, the second writes it. A negative length from
// vsnprintf gives an empty string.
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The first vsnprintf consumes its va_list, so it measures with a copy and leaves `args` intact
  // for the second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size passed is out.size() + 1 so that vsnprintf's terminator lands on the string's own
  // terminating slot and no character is cut off.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

// ---- number syntax -------------------------------------------------------------------------

bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number in the manner of atof: leading white space, then the longest prefix
// that reads as a number; no number reads as 0.
double readDouble(const char* text) {
  return std::strtod(text, nullptr);
}

// An integer in the manner of strtol (base 10); out-of-range values saturate.
long readLong(const char* text) {
  return std::strtol(text, nullptr, 10);
}

// Seconds to whole milliseconds, truncated. Intervals saturate at kMaxIntervalMs (about
// 115 days), which keeps every interval, and small multiples of it in nanoseconds, far
// inside the integer range the timer computes in; a text that reads as not-a-number
// counts as 0.
std::int64_t secondsToMs(double seconds) {
  // Example: 0.0019 s gives 1.9 ms, truncated to 1; 1e8 s gives 1e11 ms, which saturates at
  // kMaxIntervalMs. Negative inputs saturate symmetrically.
  constexpr double kLimitMs = static_cast<double>(kMaxIntervalMs);
  double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= kLimitMs) return kMaxIntervalMs;
  if (ms <= -kLimitMs) return -kMaxIntervalMs;
  return static_cast<std::int64_t>(ms);
}

// ---- the parser ------------------------------------------------------------------------------

class Parser {
 public:
  Parser(const SplitArguments& split, RuntimeSettings& settings, OptionsIo& io)
      : split_(split), s_(settings), io_(io) {}

  // --info wins as soon as it is reached, even after earlier recorded errors; a stopping error
  // returns at once and skips the timer derivation.
  OptionsOutcome run() {
    for (const std::string& arg : split_.runtimeArgs) {
      if (arg == "--info") return OptionsOutcome::ShowInfo;
      if (!processOne(arg)) return OptionsOutcome::Stopped;
    }
    deriveTimerSettings();
    return failed_ ? OptionsOutcome::FailedWithUsage : OptionsOutcome::Continue;
  }

 private:
  // Returns false when an error stops option processing at once.
  bool processOne(const std::string& arg) {
    // A word that is not an option is reported, but parsing continues so that every error is
    // listed before the usage text.
    if (arg.empty() || arg[0] != '-') {
      io_.flushStdout();
      fail(format(kUnexpectedArg, arg.c_str()));
      return true;
    }
    const char* a = arg.c_str();
    // A lone "-" has no letter and falls to the default case as an unknown option.
    switch (arg.size() > 1 ? a[1] : '\0') {
      case '-':
        longOption(arg);
        return true;
      case '?':
        failed_ = true;
        return true;
      case 'N':
        workers(arg);
        return true;
      case 'C':
        // -C, -V and -i with no number set the interval to 0, because strtod reads nothing as 0.
        s_.timeSliceMs = secondsToMs(readDouble(a + 2));
        return true;
      case 'V':
        s_.tickMs = secondsToMs(readDouble(a + 2));
        return true;
      case 'I':
        // -I with nothing after it leaves the idle interval as it was.
        if (a[2] != '\0') s_.idleIntervalMs = secondsToMs(readDouble(a + 2));
        return true;
      case 'i':
        s_.heapSampleMs = secondsToMs(readDouble(a + 2));
        return true;
      case 'k':
        // Sizes are checked against their ranges: -k, -K and -H need at least 1 byte, -M at least
        // 4096, -A at most 2147483647.
        return size(arg, 1, 4294967295ul, s_.initialStackBytes);
      case 'K':
        return size(arg, 1, 4294967295ul, s_.maxStackBytes);
      case 'M':
        return size(arg, 4096, 4294967295ul, s_.maxHeapBytes);
      case 'A':
        return size(arg, 4096, 2147483647ul, s_.allocAreaBytes);
      case 'H':
        if (a[2] == '\0') {
          // -H alone picks the suggested heap size automatically; with a value, the size is fixed.
          s_.suggestedHeapAuto = true;
          s_.suggestedHeapBytes = 0;
          return true;
        }
        s_.suggestedHeapAuto = false;
        return size(arg, 1, 4294967295ul, s_.suggestedHeapBytes);
      case 'G': {
        std::uint64_t generations = 0;
        if (!size(arg, 1, 2147483647ul, generations)) return false;
        s_.generations = static_cast<std::uint32_t>(generations);
        return true;
      }
      case 'm':
        // -m is a percentage capped at 100; -F has no upper bound. Either one stops on a negative
        // value or on one that reads as not-a-number.
        return percentOrFactor(arg, s_.minFreeHeapPercent, 100);
      case 'F':
        return percentOrFactor(arg, s_.oldGenFactor, HUGE_VAL);
      case 'c':
        // -c alone always compacts; -c<n> sets the threshold instead and turns always-compact off.
        if (a[2] == '\0') {
          s_.compactAlways = true;
        } else {
          s_.compactAlways = false;
          s_.compactThresholdPercent = readDouble(a + 2);
        }
        return true;
      case 'w':
        s_.markRegionOldest = true;
        return true;
      case 'Z':
        s_.noSqueezeUpdates = true;
        return true;
      case 'B':
        s_.bellOnCollection = true;
        return true;
      case 'h':
        // Only -h and -hT are accepted; any other heap profile letter is an error.
        if (arg == "-h" || arg == "-hT") {
          s_.heapProfileByType = true;
        } else {
          fail(format(kBadHeapProfile, a));
        }
        return true;
      case 'e': {
        long count = readLong(a + 2);
        // A missing or unreadable count reads as 0 and so fails the range check.
        if (count < 1 || count > static_cast<long>(kMaxLocalSparks)) {
          fail(kBadE);
        } else {
          s_.maxLocalSparks = static_cast<std::uint32_t>(count);
        }
        return true;
      }
      case 'q':
        qOption(arg);
        return true;
      case 'g':
        // Any argument whose third character is '1' turns parallel collection off.
        if (a[2] == '1') {
          s_.parallelCollection = false;
        } else {
          fail(format(kUnknown, a));
        }
        return true;
      case 'x':
        xOption(arg);
        return true;
      case 't':
        stats(arg, StatsMode::Summary);
        return true;
      case 's':
        stats(arg, StatsMode::Full);
        return true;
      case 'S':
        stats(arg, StatsMode::Verbose);
        return true;
      case 'D':
      case 'v':
        fail(format(kNeedsDebug, a));
        return true;
      case 'L':
      case 'P':
      case 'R':
      case 'p':
        fail(format(kNeedsProf, a));
        return true;
      case 'r':
        fail(format(kNeedsTicky, a));
        return true;
      case 'l':
        // Tracing exists only in trace builds; elsewhere -l is reported as needing one.
        if (trace::kTraceBuild) {
          traceFile(arg);
        } else {
          fail(format(kNeedsEventlog, a));
        }
        return true;
      default:
        fail(format(kUnknown, a));
        return true;
    }
  }

  void longOption(const std::string& arg) {
    if (arg == "--install-signal-handlers=yes") {
      s_.installSignalHandlers = true;
    } else if (arg == "--install-signal-handlers=no") {
      s_.installSignalHandlers = false;
    } else if (arg == "--machine-readable") {
      s_.statsMachineReadable = true;
    } else {
      fail(format(kUnknown, arg.c_str()));
    }
  }

  void workers(const std::string& arg) {
    // -N alone takes the processor count, capped at kMaxWorkerCount.
    if (arg.size() == 2) {
      // More processors than workers we can run is not an error of the user's.
      unsigned processors = platform::availableProcessors();
      s_.workerCount = processors < kMaxWorkerCount ? processors : kMaxWorkerCount;
      return;
    }
    long count = readLong(arg.c_str() + 2);
    if (count < 1 || count > static_cast<long>(kMaxWorkerCount)) {
      fail(kBadN);
      return;
    }
    s_.workerCount = static_cast<std::uint32_t>(count);
  }

  // A size: the number after the two option characters, scaled by the argument's last
  // character. Reports the range and stops when the result is outside [min, max].
  bool size(const std::string& arg, unsigned long min, unsigned long max, std::uint64_t& out) {
    double value = readDouble(arg.c_str() + 2);
    // The suffix is the argument's last character. For example, -A1m gives 1 × 1048576 bytes,
    // while -M1k gives 1024, below -M's minimum of 4096, so it stops. -K alone reads 0, scaled by
    // its own 'K', and also stops.
    switch (arg.back()) {
      case 'g':
      case 'G':
        value *= 1073741824.0;
        break;
      case 'm':
      case 'M':
        value *= 1048576.0;
        break;
      case 'k':
      case 'K':
        value *= 1024.0;
        break;
      case 'w':
      case 'W':
        value *= static_cast<double>(sizeof(void*));
        break;
      default:
        break;
    }
    // Written so that a value that reads as not-a-number is outside the range too.
    if (!(value >= 0 && value >= static_cast<double>(min) && value <= static_cast<double>(max))) {
      stop(format(kSizeRange, arg.c_str(), min, max));
      return false;
    }
    // Any fraction is dropped, so -A1.5k gives 1536 bytes.
    out = static_cast<std::uint64_t>(value);
    return true;
  }

  bool percentOrFactor(const std::string& arg, double& out, double max) {
    double value = readDouble(arg.c_str() + 2);
    if (!(value >= 0 && value <= max)) {
      stop(format(kBadOption, arg.c_str()));
      return false;
    }
    out = value;
    return true;
  }

  void qOption(const std::string& arg) {
    const char* a = arg.c_str();
    switch (a[2]) {
      case '\0':
        fail(format(kIncomplete, a));
        break;
      case 'm':
        s_.workSharing = false;
        break;
      case 'a':
        s_.pinWorkers = true;
        break;
      case 'w':
        s_.collectorThreadsWait = true;
        break;
      case 'g':
        // -qg alone turns parallel collection off; -qg<n> turns it on, starting from generation n.
        if (a[3] == '\0') {
          s_.parallelCollection = false;
        } else {
          s_.parallelCollection = true;
          s_.parallelCollectionGen = generation(a + 3);
        }
        break;
      case 'b':
        if (a[3] == '\0') {
          s_.collectionLoadBalancing = false;
        } else {
          s_.collectionLoadBalancing = true;
          s_.loadBalancingGen = generation(a + 3);
        }
        break;
      default:
        fail(format(kUnknown, a));
        break;
    }
  }

  static std::int32_t generation(const char* text) {
    // A long may be wider than 32 bits, so the value is clamped into std::int32_t rather than
    // wrapped.
    long value = readLong(text);
    if (value > std::numeric_limits<std::int32_t>::max())
      return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
      return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
  }

  void xOption(const std::string& arg) {
    const char* a = arg.c_str();
    switch (a[2]) {
      case '\0':
        fail(format(kIncomplete, a));
        break;
      case 'b':
        if (a[3] == '\0') {
          fail(kXbNeedsArg);
        } else {
          // The address is read in base 16; strtoull also takes an optional 0x prefix. Text that
          // is not hex gives 0.
          s_.heapBaseAddress = std::strtoull(a + 3, nullptr, 16);
        }
        break;
      case 'c':
      case 't':
        fail(format(kNeedsProf, a));
        break;
      default:
        fail(format(kUnknown, a));
        break;
    }
  }

  // -t, -s, -S: the destination is opened and the command line echoed to it at once.
  void stats(const std::string& arg, StatsMode mode) {
    std::string path = arg.substr(2);
    int fd;
    // An empty name or "stderr" means descriptor 2, which is never closed here.
    if (path.empty() || path == "stderr") {
      fd = 2;
    } else {
      fd = io_.openStatsFile(path);
      // On a failed open the earlier destination and mode stay in force.
      if (fd < 0) {
        fail(format(kCantOpenStats, path.c_str()));
        return;
      }
    }
    // A later statistics option replaces an earlier file, which is closed unless the new
    // descriptor is the same one. The echo goes to each newly chosen destination.
    if (s_.statsFd > 2 && s_.statsFd != fd) io_.closeStatsFile(s_.statsFd);
    s_.statsFd = fd;
    s_.statsMode = mode;
    io_.writeStats(fd, commandLineEcho(split_.programArgs, split_.runtimeArgs));
  }

  // -l (trace builds): the scheduling trace goes to the file named after the letter, or to
  // <program name>.trace.json in the working directory. The name is a plain path, opened
  // as given (created or truncated; nothing in it is expanded).
  void traceFile(const std::string& arg) {
    std::string path = arg.substr(2);
    // -l alone names the file after the program, adding kTraceSuffix.
    if (path.empty()) path = progName().value_or("qsortt") + kTraceSuffix;
    const int fd = io_.openStatsFile(path);  // (an output file like a statistics file)
    if (fd < 0) {
      fail(format(kCantOpenTrace, path.c_str()));
      return;
    }
    // This follows the same replacement rule as the statistics file: an earlier trace file above
    // descriptor 2 is closed.
    if (s_.traceFd > 2 && s_.traceFd != fd) io_.closeStatsFile(s_.traceFd);
    s_.traceFd = fd;
  }

  // Timer settings derived once every argument is in.
  void deriveTimerSettings() {
    // A negative tick is replaced by 50 ms.
    if (s_.tickMs < 0) s_.tickMs = 50;
    // -V0 turns every timer off: the slice, the idle interval and heap sampling all become 0.
    if (s_.tickMs == 0) {
      s_.timeSliceMs = 0;
      s_.idleIntervalMs = 0;
      s_.heapSampleMs = 0;
      s_.ticksPerSlice = 0;
      s_.ticksPerSample = 0;
      return;
    }
    // The tick shrinks to the smallest positive interval. Example: tick 50 ms with -C0.02 (20 ms)
    // makes the tick 20, so ticksPerSlice is 1. A heap sample of 100 ms then gives ticksPerSample
    // 5.
    for (std::int64_t interval : {s_.timeSliceMs, s_.idleIntervalMs, s_.heapSampleMs}) {
      if (interval > 0 && interval < s_.tickMs) s_.tickMs = interval;
    }
    s_.ticksPerSlice = s_.timeSliceMs / s_.tickMs;
    s_.ticksPerSample = s_.heapSampleMs / s_.tickMs;
  }

  // A recorded error: processing goes on and the run ends with the usage text.
  void fail(const std::string& message) {
    io_.errorLine(message);
    failed_ = true;
  }

  // A stopping error: the caller returns false, so run() ends at once without usage text.
  void stop(const std::string& message) { io_.errorLine(message); }

  const SplitArguments& split_;
  RuntimeSettings& s_;
  OptionsIo& io_;
  bool failed_ = false;
};

// The process's own streams and files.
class SystemOptionsIo : public OptionsIo {
 public:
  void flushStdout() override { std::fflush(stdout); }
  void errorLine(const std::string& text) override { errorBelch("%s", text.c_str()); }
  int openStatsFile(const std::string& path) override {
    return platform::createOutputFile(path.c_str());
  }
  void writeStats(int fd, const std::string& text) override { writeStatsText(fd, text); }
  void closeStatsFile(int fd) override { platform::closeOutputFile(fd); }
};

}  // namespace

SplitArguments splitArguments(const std::vector<std::string>& commandLine, const char* envValue) {
  SplitArguments split;
  // A word arriving when 31 are already held sets tooMany and ends the split, leaving what was
  // collected so far.
  auto addRuntimeArg = [&split](std::string arg) {
    if (split.runtimeArgs.size() == kMaxRuntimeArgs) {
      split.tooMany = true;
      return false;
    }
    split.runtimeArgs.push_back(std::move(arg));
    return true;
  };

  if (envValue != nullptr) {
    const char* p = envValue;
    while (*p != '\0') {
      while (isCSpace(*p)) ++p;
      const char* start = p;
      while (*p != '\0' && !isCSpace(*p)) ++p;
      // Runs of white space yield no empty words, because a word is added only when it has at
      // least one character.
      if (p != start && !addRuntimeArg(std::string(start, p))) return split;
    }
  }

  if (!commandLine.empty()) {
    // Element 0 is always a program argument and is never read as a runtime option.
    split.programArgs.push_back(commandLine[0]);
    split.programArgIndices.push_back(0);
  }
  bool runtimeMode = false;
  for (std::size_t i = 1; i < commandLine.size(); ++i) {
    const std::string& arg = commandLine[i];
    if (arg == "--RTS" || arg == "--") {
      // Everything after "--RTS" (and "--" itself onwards) belongs to the program.
      for (std::size_t j = arg == "--RTS" ? i + 1 : i; j < commandLine.size(); ++j) {
        split.programArgs.push_back(commandLine[j]);
        split.programArgIndices.push_back(j);
      }
      break;
    }
    // The +RTS and -RTS markers toggle the mode and are themselves dropped.
    if (arg == "+RTS") {
      runtimeMode = true;
    } else if (arg == "-RTS") {
      runtimeMode = false;
    } else if (runtimeMode) {
      if (!addRuntimeArg(arg)) return split;
    } else {
      split.programArgs.push_back(arg);
      split.programArgIndices.push_back(i);
    }
  }
  return split;
}

OptionsResult parseRuntimeOptions(const std::vector<std::string>& commandLine, const char* envValue,
                                  RuntimeSettings& settings, OptionsIo& io) {
  OptionsResult result;
  result.split = splitArguments(commandLine, envValue);
  // With too many arguments the settings are left untouched and no argument is examined.
  if (result.split.tooMany) {
    result.outcome = OptionsOutcome::TooManyArgs;
    return result;
  }
  result.outcome = Parser(result.split, settings, io).run();
  return result;
}

std::string commandLineEcho(const std::vector<std::string>& programArgs,
                            const std::vector<std::string>& runtimeArgs) {
  // Example: program arguments prog and a with runtime argument -s give "prog a +RTS -s " and a
  // line feed.
  std::string line;
  for (const std::string& arg : programArgs) line += arg + ' ';
  line += "+RTS ";
  for (const std::string& arg : runtimeArgs) line += arg + ' ';
  line += '\n';
  return line;
}

void processRuntimeOptions(int& argc, char** argv) {
  std::vector<std::string> commandLine;
  // Copying stops at the first null entry even if argc claims more.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) commandLine.emplace_back(argv[i]);

  SystemOptionsIo io;
  OptionsResult result =
      parseRuntimeOptions(commandLine, std::getenv(kOptionsEnvVar), runtimeSettings(), io);

  switch (result.outcome) {
    case OptionsOutcome::Continue:
      break;
    case OptionsOutcome::TooManyArgs:
      internalError("too many RTS arguments (max %d)", static_cast<int>(kMaxRuntimeArgs));
    case OptionsOutcome::ShowInfo: {
      // Straight to descriptor 1, like the error lines to 2: whole whatever signal comes.
      platform::writeFully(1, runtimeInfoText());
      platform::exitProcess(0);
    }
    case OptionsOutcome::FailedWithUsage:
      for (const std::string& line : usageLines()) errorBelch("%s", line.c_str());
      platform::exitProcess(1);
    case OptionsOutcome::Stopped:
      platform::exitProcess(1);
  }

  // The program arguments are a subsequence of argv in order, so compacting in place
  // never overwrites an element before it is moved.
  const std::vector<std::size_t>& keep = result.split.programArgIndices;
  // keep.size() never exceeds the original argument count, so the terminator written below falls
  // inside the original array.
  for (std::size_t k = 0; k < keep.size(); ++k) argv[k] = argv[keep[k]];
  argc = static_cast<int>(keep.size());
  argv[argc] = nullptr;
}

}  // namespace rt
