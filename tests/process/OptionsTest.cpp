/*
 * Tests the runtime option layer. splitArguments divides the command line into program and runtime
 * words using the +RTS, -RTS and --RTS markers, with the environment's words placed first.
 * parseRuntimeOptions applies the runtime words to a RuntimeSettings and reports every effect
 * through an OptionsIo. RecordingIo turns those effects into a transcript, so outcomes, messages
 * and their order can be compared exactly. The usage and information texts are checked for layout,
 * and processRuntimeOptions is run on a real argv, with the cases that end the process run as
 * death tests.
 */
#include "runtime/process/Options.h"
#include "runtime/process/OptionsText.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "runtime/base/ErrorLine.h"
#include "runtime/base/Settings.h"
#include "runtime/platform/Cpu.h"

namespace {

using rt::OptionsOutcome;
using Args = std::vector<std::string>;

// Records every effect of the parser as one line of a transcript. Stats files whose
// name starts with "bad" cannot be opened; the others get descriptors from 10 up.
class RecordingIo : public rt::OptionsIo {
 public:
  // Each override appends one line, so the order of flushes, errors, opens, writes and closes is
  // part of what the tests compare.
  void flushStdout() override { log.push_back("flush"); }
  void errorLine(const std::string& text) override { log.push_back("error: " + text); }
  int openStatsFile(const std::string& path) override {
    log.push_back("open " + path);
    // rfind at position 0 is a prefix test. Names starting with "bad" fail with -1, and the others
    // receive 10, 11 and so on, in the order they were opened.
    return path.rfind("bad", 0) == 0 ? -1 : nextFd_++;
  }
  void writeStats(int fd, const std::string& text) override {
    log.push_back("stats " + std::to_string(fd) + ": " + text);
  }
  void closeStatsFile(int fd) override { log.push_back("close " + std::to_string(fd)); }

  // Just the error lines.
  std::vector<std::string> errors() const {
    // Keeps only the error lines, with the seven-character "error: " prefix removed, so a case can
    // list its messages without the flushes and stats lines.
    std::vector<std::string> out;
    for (const auto& line : log)
      if (line.rfind("error: ", 0) == 0) out.push_back(line.substr(7));
    return out;
  }

  std::vector<std::string> log;

 private:
  // Starting at 10 keeps opened files apart from descriptor 2, which the parser uses for a
  // destination of stderr.
  int nextFd_ = 10;
};

// Bundles the three results of one run so that a test can inspect the outcome, the settings and
// the transcript together.
struct Parsed {
  rt::OptionsResult result;
  rt::RuntimeSettings settings;
  RecordingIo io;
};

// Runs the parser on "prog +RTS <rtsArgs>" (and the environment value, when given).
Parsed parseRts(const Args& rtsArgs, const char* env = nullptr) {
  // After argv[0], a leading "+RTS" puts every given argument in runtime mode, just as on a real
  // command line.
  Args commandLine{"prog", "+RTS"};
  commandLine.insert(commandLine.end(), rtsArgs.begin(), rtsArgs.end());
  Parsed run;
  // A null env stands for an unset variable.
  run.result = rt::parseRuntimeOptions(commandLine, env, run.settings, run.io);
  return run;
}

std::string join(const Args& args) {
  std::string out;
  // Each argument is quoted so that empty arguments and embedded spaces remain visible in a trace;
  // for example {"-N", ""} becomes "'-N' ''".
  for (const auto& a : args) out += (out.empty() ? "" : " ") + ("'" + a + "'");
  return out;
}

unsigned expectedAutoWorkers() {
  // The count a bare "-N" is expected to choose: the available processors, capped at
  // kMaxWorkerCount.
  return std::min(rt::platform::availableProcessors(), rt::kMaxWorkerCount);
}

// ---- splitting ---------------------------------------------------------------------------------

TEST(OptionsSplit, CommandLineModesAndEnvironmentWords) {
  struct Case {
    // The environment value, or null when the variable is unset.
    const char* env;
    Args commandLine;
    // The words expected to reach the program, argv[0] included.
    Args program;
    Args runtime;
  } cases[] = {
      {nullptr, {"q"}, {"q"}, {}},
      {nullptr, {"q", "+RTS", "-N2", "-RTS"}, {"q"}, {"-N2"}},
      {nullptr, {"q", "--RTS", "+RTS", "-N2"}, {"q", "+RTS", "-N2"}, {}},
      {nullptr, {"q", "+RTS", "-N2", "foo"}, {"q"}, {"-N2", "foo"}},
      {nullptr,
       {"q", "a", "+RTS", "-N2", "-RTS", "b", "--", "+RTS", "-x", "--RTS"},
       {"q", "a", "b", "--", "+RTS", "-x", "--RTS"},
       {"-N2"}},
      {nullptr, {"q", "+RTS", "-N2", "--RTS", "-N3", "--"}, {"q", "-N3", "--"}, {"-N2"}},
      {nullptr, {"q", "+RTS", "+RTS", "-s", "-RTS", "-RTS", "c"}, {"q", "c"}, {"-s"}},
      // Markers are compared whole and case-sensitively.
      {nullptr, {"q", "+rts", "-N2", "+RTSx", "--rts"}, {"q", "+rts", "-N2", "+RTSx", "--rts"}, {}},
      {nullptr, {"q", "-RTS", "x"}, {"q", "x"}, {}},
      {nullptr, {"q", "+RTS", ""}, {"q"}, {""}},
      // Environment words come first and split on every C white-space character only.
      {" \t-N3\n\v-s\f\r-A1m ", {"q", "+RTS", "-N2"}, {"q"}, {"-N3", "-s", "-A1m", "-N2"}},
      {"-N3", {"q", "--RTS", "-N1"}, {"q", "-N1"}, {"-N3"}},
      {"\"-N 3\"", {"q"}, {"q"}, {"\"-N", "3\""}},
      {"", {"q"}, {"q"}, {}},
      {" \t ", {"q"}, {"q"}, {}},
      {"+RTS --", {"q"}, {"q"}, {"+RTS", "--"}},
      // No argv[0] at all (a process started with an empty argument vector).
      {"-N2", {}, {}, {"-N2"}},
  };
  // SCOPED_TRACE attaches the case's environment and argv to any failure within the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("env=") + (c.env ? c.env : "(unset)") +
                 " argv=" + join(c.commandLine));
    rt::SplitArguments split = rt::splitArguments(c.commandLine, c.env);
    EXPECT_EQ(split.programArgs, c.program);
    EXPECT_EQ(split.runtimeArgs, c.runtime);
    // None of these cases comes near the 31-word limit.
    EXPECT_FALSE(split.tooMany);
    // programArgIndices maps each program word back to its position in the command line. For {"q",
    // "-RTS", "x"}, the indices are 0 and 2.
    ASSERT_EQ(split.programArgIndices.size(), split.programArgs.size());
    for (size_t k = 0; k < split.programArgs.size(); ++k)
      EXPECT_EQ(c.commandLine[split.programArgIndices[k]], split.programArgs[k]);
  }
}

// The limit counts environment and command-line words together. With two environment words, 29 on
// the command line make 31 and are accepted, while 30 make 32 and are refused.
TEST(OptionsSplit, AtMost31RuntimeArgumentsFromBothSources) {
  // Builds "q +RTS" followed by n copies of "-qm".
  auto commandLine = [](int n) {
    Args args{"q", "+RTS"};
    for (int i = 0; i < n; ++i) args.push_back("-qm");
    return args;
  };
  std::string env31;
  // The trailing space is white space and is dropped by the split, so env31 yields exactly 31
  // words.
  for (int i = 0; i < 31; ++i) env31 += "-qm ";

  struct Case {
    std::string env;
    int onCommandLine;
    bool tooMany;
  } cases[] = {
      {"", 31, false},          {"", 32, true},         {env31, 0, false},     {env31, 1, true},
      {env31 + "-qm", 0, true}, {"-qm -qm", 29, false}, {"-qm -qm", 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.onCommandLine) + " on the command line, env " + c.env);
    rt::RuntimeSettings settings;
    RecordingIo io;
    auto result =
        rt::parseRuntimeOptions(commandLine(c.onCommandLine), c.env.c_str(), settings, io);
    EXPECT_EQ(result.outcome, c.tooMany ? OptionsOutcome::TooManyArgs : OptionsOutcome::Continue);
    // Nothing is examined before the count is known to be within the limit.
    if (c.tooMany) {
      EXPECT_TRUE(io.log.empty());
      EXPECT_TRUE(settings.workSharing);
    }
  }
}

// ---- outcomes and messages
// ------------------------------------------------------------------------

TEST(Options, OutcomesAndMessagesInOrder) {
  // The single message for every refused -N value, whether zero, negative, not a number, above 256
  // or overflowing.
  const std::string notN = "bad value for -N";
  struct Case {
    Args args;
    OptionsOutcome outcome;
    std::vector<std::string> errors;
  } cases[] = {
      {{}, OptionsOutcome::Continue, {}},
      {{"-N2"}, OptionsOutcome::Continue, {}},
      {{"-N0"}, OptionsOutcome::FailedWithUsage, {notN}},
      {{"-N-2"}, OptionsOutcome::FailedWithUsage, {notN}},
      {{"-Nx"}, OptionsOutcome::FailedWithUsage, {notN}},
      {{"-N257"}, OptionsOutcome::FailedWithUsage, {notN}},
      {{"-N99999999999999999999999"}, OptionsOutcome::FailedWithUsage, {notN}},
      {{"-N", "4"}, OptionsOutcome::FailedWithUsage, {"unexpected RTS argument: 4"}},
      {{"-N2", "foo"}, OptionsOutcome::FailedWithUsage, {"unexpected RTS argument: foo"}},
      {{""}, OptionsOutcome::FailedWithUsage, {"unexpected RTS argument: "}},
      {{"-?"}, OptionsOutcome::FailedWithUsage, {}},
      {{"-?junk", "-N2"}, OptionsOutcome::FailedWithUsage, {}},
      {{"--info"}, OptionsOutcome::ShowInfo, {}},
      // --info ends processing: earlier messages stand, later arguments are not examined.
      {{"-Nx", "--info", "-Ny", "-A1k"}, OptionsOutcome::ShowInfo, {notN}},
      {{"-?", "--info"}, OptionsOutcome::ShowInfo, {}},
      {{"--infox"}, OptionsOutcome::FailedWithUsage, {"unknown RTS option: --infox"}},
      // Errors that stop: no usage, later arguments not examined.
      {{"-A1k"},
       OptionsOutcome::Stopped,
       {"error in RTS option -A1k: size outside allowed range (4096 - 2147483647)"}},
      {{"-m150"}, OptionsOutcome::Stopped, {"bad RTS option: -m150"}},
      {{"-m-1"}, OptionsOutcome::Stopped, {"bad RTS option: -m-1"}},
      {{"-F-0.5"}, OptionsOutcome::Stopped, {"bad RTS option: -F-0.5"}},
      {{"-Nx", "-m150", "-Ny", "--info"}, OptionsOutcome::Stopped, {notN, "bad RTS option: -m150"}},
      // Every error of a run is reported once, in order.
      {{"-Nx", "bar", "-hx", "-q", "-x", "-y", "--foo", "-N3"},
       OptionsOutcome::FailedWithUsage,
       {notN, "unexpected RTS argument: bar", "invalid heap profile option: -hx",
        "incomplete RTS option: -q", "incomplete RTS option: -x", "unknown RTS option: -y",
        "unknown RTS option: --foo"}},
      {{"-"}, OptionsOutcome::FailedWithUsage, {"unknown RTS option: -"}},
      {{"-qz", "-xz", "-g2", "-g", "-hTx", "-hp"},
       OptionsOutcome::FailedWithUsage,
       {"unknown RTS option: -qz", "unknown RTS option: -xz", "unknown RTS option: -g2",
        "unknown RTS option: -g", "invalid heap profile option: -hTx",
        "invalid heap profile option: -hp"}},
      {{"--install-signal-handlers=maybe", "--install-signal-handlers", "--machine-readablex"},
       OptionsOutcome::FailedWithUsage,
       {"unknown RTS option: --install-signal-handlers=maybe",
        "unknown RTS option: --install-signal-handlers",
        "unknown RTS option: --machine-readablex"}},
      {{"-xb"}, OptionsOutcome::FailedWithUsage, {"-xb: requires argument"}},
      {{"-e0", "-ex", "-e", "-e-5", "-e16777217"},
       OptionsOutcome::FailedWithUsage,
       {"bad value for -e", "bad value for -e", "bad value for -e", "bad value for -e",
        "bad value for -e"}},
      // Options of other builds.
      {{"-Dx", "-v", "-L20", "-P", "-R1", "-p", "-xc", "-xt", "-r", "-lfoo"},
       OptionsOutcome::FailedWithUsage,
       {"the flag -Dx requires the program to be built with -debug",
        "the flag -v requires the program to be built with -debug",
        "the flag -L20 requires the program to be built with -prof",
        "the flag -P requires the program to be built with -prof",
        "the flag -R1 requires the program to be built with -prof",
        "the flag -p requires the program to be built with -prof",
        "the flag -xc requires the program to be built with -prof",
        "the flag -xt requires the program to be built with -prof",
        "the flag -r requires the program to be built with -ticky",
        "the flag -lfoo requires the program to be built with -eventlog or -debug"}},
      // Every accepted form of the second group.
      {{"-A1m", "-H",  "-H64m", "-m50",  "-m0", "-F1.5", "-G3", "-c",   "-c50", "-w",  "-Z", "-B",
        "-h",   "-hT", "-i0.5", "-e100", "-qg", "-qg1",  "-qb", "-qb0", "-qa",  "-qw", "-qm"},
       OptionsOutcome::Continue,
       {}},
      {{"-g1", "-xb1f", "--machine-readable", "--install-signal-handlers=no", "-k4k", "-K1m",
        "-M1g", "-C0.1", "-V0.1", "-I1", "-N1"},
       OptionsOutcome::Continue,
       {}},
  };
  // Only the error lines are compared here; the flush ordering is covered by its own test.
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    Parsed run = parseRts(c.args);
    EXPECT_EQ(run.result.outcome, c.outcome);
    EXPECT_EQ(run.io.errors(), c.errors);
  }
  // Markers mean nothing in the environment variable.
  Parsed env = parseRts({}, "+RTS -- --RTS");
  // Markers are recognised only on the command line. In the variable, "+RTS" is an unexpected
  // argument, and "--" and "--RTS" are unknown options.
  EXPECT_EQ(env.io.errors(),
            (std::vector<std::string>{"unexpected RTS argument: +RTS", "unknown RTS option: --",
                                      "unknown RTS option: --RTS"}));
}

TEST(Options, StdoutIsFlushedBeforeAnUnexpectedArgument) {
  Parsed run = parseRts({"-N2", "foo"});
  // The flush precedes the message, so anything already written to stdout comes before the error
  // line.
  EXPECT_EQ(run.io.log, (std::vector<std::string>{"flush", "error: unexpected RTS argument: foo"}));
}

// ---- settings ----------------------------------------------------------------------------------

TEST(Options, WorkerCount) {
  struct Case {
    Args args;
    // The environment value for the case, or null for unset.
    const char* env;
    unsigned workers;
  } cases[] = {
      {{}, nullptr, 1},
      {{"-N2"}, nullptr, 2},
      {{"-N4x"}, nullptr, 4},
      {{"-N 4"}, nullptr, 4},
      {{"-N+3"}, nullptr, 3},
      {{"-N256"}, nullptr, 256},
      {{"-N"}, nullptr, expectedAutoWorkers()},
      {{"-N", "4"}, nullptr, expectedAutoWorkers()},
      {{"-N2", "-N5"}, nullptr, 5},
      {{"-N2", "-Nx"}, nullptr, 2},  // a refused value changes nothing
      {{"-N2"}, "-N3", 2},           // the command line overrides the environment
      {{}, "-N3", 3},
  };
  // Each case parses afresh, so a value can come only from that case's own words.
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args) + " env " + (c.env ? c.env : "(unset)"));
    EXPECT_EQ(parseRts(c.args, c.env).settings.workerCount, c.workers);
  }
  // This guarantees that a bare "-N" never yields zero workers on this machine.
  EXPECT_GE(expectedAutoWorkers(), 1u);
}

TEST(Options, SizesWithSuffixesAndRanges) {
  const std::string word = std::to_string(sizeof(void*));
  struct Case {
    std::string arg;
    // A pointer to member selects which setting an accepted case checks. Refused cases leave it
    // null, because no field is read for them.
    std::uint64_t rt::RuntimeSettings::*field;
    std::uint64_t value;  // when accepted
    // The bounds must appear in the message exactly as "low - high".
    const char* range;    // the bounds in the message when refused, else null
  } cases[] = {
      {"-k1", &rt::RuntimeSettings::initialStackBytes, 1, nullptr},
      {"-k4k", &rt::RuntimeSettings::initialStackBytes, 4096, nullptr},
      {"-k4K", &rt::RuntimeSettings::initialStackBytes, 4096, nullptr},
      {"-k1.5k", &rt::RuntimeSettings::initialStackBytes, 1536, nullptr},
      {"-k2w", &rt::RuntimeSettings::initialStackBytes, 2 * sizeof(void*), nullptr},
      {"-k3W", &rt::RuntimeSettings::initialStackBytes, 3 * sizeof(void*), nullptr},
      {"-k 2k", &rt::RuntimeSettings::initialStackBytes, 2048, nullptr},
      {"-k0x10", &rt::RuntimeSettings::initialStackBytes, 16, nullptr},
      {"-k10x", &rt::RuntimeSettings::initialStackBytes, 10, nullptr},
      {"-k5.9", &rt::RuntimeSettings::initialStackBytes, 5, nullptr},
      {"-K8M", &rt::RuntimeSettings::maxStackBytes, 8388608, nullptr},
      {"-K8m", &rt::RuntimeSettings::maxStackBytes, 8388608, nullptr},
      {"-K1G", &rt::RuntimeSettings::maxStackBytes, 1073741824, nullptr},
      {"-K4294967295", &rt::RuntimeSettings::maxStackBytes, 4294967295u, nullptr},
      {"-M4096", &rt::RuntimeSettings::maxHeapBytes, 4096, nullptr},
      {"-M2g", &rt::RuntimeSettings::maxHeapBytes, 2147483648u, nullptr},
      {"-A2147483647", &rt::RuntimeSettings::allocAreaBytes, 2147483647, nullptr},
      {"-A4k", &rt::RuntimeSettings::allocAreaBytes, 4096, nullptr},
      {"-H1m", &rt::RuntimeSettings::suggestedHeapBytes, 1048576, nullptr},
      {"-k0", nullptr, 0, "1 - 4294967295"},
      {"-k", nullptr, 0, "1 - 4294967295"},  // no number: 0, whatever the suffix
      {"-K", nullptr, 0, "1 - 4294967295"},
      {"-k-1", nullptr, 0, "1 - 4294967295"},
      {"-K4G", nullptr, 0, "1 - 4294967295"},
      {"-Knan", nullptr, 0, "1 - 4294967295"},
      {"-Kinf", nullptr, 0, "1 - 4294967295"},
      {"-K1e400", nullptr, 0, "1 - 4294967295"},
      {"-M4095", nullptr, 0, "4096 - 4294967295"},
      {"-M", nullptr, 0, "4096 - 4294967295"},
      {"-A1k", nullptr, 0, "4096 - 2147483647"},
      {"-A2g", nullptr, 0, "4096 - 2147483647"},
      {"-G0", nullptr, 0, "1 - 2147483647"},
      {"-Gx", nullptr, 0, "1 - 2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Parsed run = parseRts({c.arg});
    // Accepted sizes continue the run; refused ones stop it with exactly one range message that
    // names the whole argument.
    if (c.range == nullptr) {
      EXPECT_EQ(run.result.outcome, OptionsOutcome::Continue);
      EXPECT_EQ(run.settings.*c.field, c.value);
    } else {
      EXPECT_EQ(run.result.outcome, OptionsOutcome::Stopped);
      EXPECT_EQ(run.io.errors(),
                std::vector<std::string>{"error in RTS option " + c.arg +
                                         ": size outside allowed range (" + c.range + ")"});
    }
  }
  // Suffixes apply to -G as well, so 3k counts 3 times 1024 generations, which is 3072.
  EXPECT_EQ(parseRts({"-G3k"}).settings.generations, 3072u);
}

TEST(Options, DerivedTimerSettings) {
  struct Case {
    Args args;
    // All values are in milliseconds except the two ratios, which are the slice or sample interval
    // divided by the tick, truncated. For -i0.003 the tick becomes 3, so 20/3 gives 6 ticks per
    // slice and 3/3 gives 1 per sample.
    std::int64_t tick, slice, idle, sample, ticksPerSlice, ticksPerSample;
  } cases[] = {
      {{}, 20, 20, 300, 100, 1, 5},
      {{"-V0"}, 0, 0, 0, 0, 0, 0},
      {{"-V", "-C0.1", "-I5"}, 0, 0, 0, 0, 0, 0},
      {{"-V-1"}, 20, 20, 300, 100, 1, 5},  // 50, then the time slice is smaller
      {{"-V-1", "-C0.1", "-i0.5", "-I1"}, 50, 100, 1000, 500, 2, 10},
      {{"-C0.005"}, 5, 5, 300, 100, 1, 20},
      {{"-C0.05"}, 20, 50, 300, 100, 2, 5},
      {{"-C0"}, 20, 0, 300, 100, 0, 5},
      {{"-C"}, 20, 0, 300, 100, 0, 5},
      {{"-C0.0005"}, 20, 0, 300, 100, 0, 5},  // below a millisecond truncates to 0
      {{"-I"}, 20, 20, 300, 100, 1, 5},
      {{"-I0"}, 20, 20, 0, 100, 1, 5},
      {{"-I0.01"}, 10, 20, 10, 100, 2, 10},
      {{"-i"}, 20, 20, 300, 0, 1, 0},
      {{"-i0.003"}, 3, 20, 300, 3, 6, 1},
      {{"-V0.1"}, 20, 20, 300, 100, 1, 5},
      {{"-V0.1", "-C1", "-i2"}, 100, 1000, 300, 2000, 10, 20},
      {{"-C-1"}, 20, -1000, 300, 100, -50, 5},  // a negative interval never shortens the tick
      {{"-Cnan"}, 20, 0, 300, 100, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    // Only the settings are kept; the derived fields are filled in by the parse itself.
    rt::RuntimeSettings s = parseRts(c.args).settings;
    EXPECT_EQ(s.tickMs, c.tick);
    EXPECT_EQ(s.timeSliceMs, c.slice);
    EXPECT_EQ(s.idleIntervalMs, c.idle);
    EXPECT_EQ(s.heapSampleMs, c.sample);
    EXPECT_EQ(s.ticksPerSlice, c.ticksPerSlice);
    EXPECT_EQ(s.ticksPerSample, c.ticksPerSample);
  }
  // Seconds beyond what the timer can count saturate instead of overflowing.
  rt::RuntimeSettings huge = parseRts({"-C1e300", "-I-1e300", "-i1e7"}).settings;
  // 1e300 seconds cannot be counted in milliseconds and clamps to kMaxIntervalMs; the negative
  // idle interval clamps to its negation.
  EXPECT_EQ(huge.timeSliceMs, rt::kMaxIntervalMs);
  EXPECT_EQ(huge.idleIntervalMs, -rt::kMaxIntervalMs);
  // 1e7 seconds is 1e10 milliseconds, which is within range and stored exactly.
  EXPECT_EQ(huge.heapSampleMs, 10'000'000'000);
  // Neither the huge slice nor the huge negative idle interval shortens the tick, so it stays at
  // its default of 20.
  EXPECT_EQ(huge.tickMs, 20);
  huge = parseRts({"-Vinf", "-C0", "-I0", "-i0"}).settings;
  // With the slice, idle and sample intervals at 0, the infinite -V alone sets the tick, which
  // saturates.
  EXPECT_EQ(huge.tickMs, rt::kMaxIntervalMs);
}

TEST(Options, FlagsLandInTheSettings) {
  // The defaults of a freshly built RuntimeSettings, against which the flags below show their
  // effect.
  rt::RuntimeSettings d;
  EXPECT_TRUE(d.workSharing);
  EXPECT_FALSE(d.pinWorkers);
  EXPECT_TRUE(d.installSignalHandlers);

  // One run sets every flag, so the checks below also show that the flags do not disturb one
  // another.
  rt::RuntimeSettings s =
      parseRts({"-qm", "-qa", "--install-signal-handlers=no", "-qg2", "-qb", "-c50", "-w", "-Z",
                "-B", "-hT", "-m7.5", "-F1.5", "-e100", "-xb1f", "-qw", "--machine-readable"})
          .settings;
  EXPECT_FALSE(s.workSharing);
  EXPECT_TRUE(s.pinWorkers);
  EXPECT_FALSE(s.installSignalHandlers);
  EXPECT_TRUE(s.parallelCollection);
  EXPECT_EQ(s.parallelCollectionGen, 2);
  EXPECT_FALSE(s.collectionLoadBalancing);
  EXPECT_FALSE(s.compactAlways);
  EXPECT_EQ(s.compactThresholdPercent, 50);
  EXPECT_TRUE(s.markRegionOldest && s.noSqueezeUpdates && s.bellOnCollection);
  EXPECT_TRUE(s.heapProfileByType);
  EXPECT_EQ(s.minFreeHeapPercent, 7.5);
  EXPECT_EQ(s.oldGenFactor, 1.5);
  EXPECT_EQ(s.maxLocalSparks, 100u);
  // The -xb argument is read as hexadecimal, so "1f" becomes 0x1f.
  EXPECT_EQ(s.heapBaseAddress, 0x1fu);
  EXPECT_TRUE(s.collectorThreadsWait);
  EXPECT_TRUE(s.statsMachineReadable);

  // Later settings override earlier ones.
  s = parseRts({"--install-signal-handlers=no", "--install-signal-handlers=yes", "-qg2", "-g1",
                "-H4m", "-H", "-c", "-K1m", "-K2m"})
          .settings;
  EXPECT_TRUE(s.installSignalHandlers);
  // The later -g1 turns off the parallel collection that -qg2 turned on.
  EXPECT_FALSE(s.parallelCollection);
  // A bare -H after -H4m switches to automatic sizing and clears the byte count.
  EXPECT_TRUE(s.suggestedHeapAuto);
  EXPECT_EQ(s.suggestedHeapBytes, 0u);
  // A -c with no number means compacting always.
  EXPECT_TRUE(s.compactAlways);
  EXPECT_EQ(s.maxStackBytes, 2u * 1048576);
}

// ---- statistics destination -----------------------------------------------------------------

TEST(Options, StatisticsDestinationAndEcho) {
  struct Case {
    Args args;
    rt::StatsMode mode;
    // The expected descriptor: -1 with no destination, 2 for stderr, and 10 or more for an opened
    // file.
    int fd;
    std::vector<std::string> log;
  } cases[] = {
      {{"-s"}, rt::StatsMode::Full, 2, {"stats 2: prog +RTS -s \n"}},
      {{"-tstderr", "-N2"}, rt::StatsMode::Summary, 2, {"stats 2: prog +RTS -tstderr -N2 \n"}},
      {{"-Sout.txt"},
       rt::StatsMode::Verbose,
       10,
       {"open out.txt", "stats 10: prog +RTS -Sout.txt \n"}},
      // A later destination replaces an earlier one, which is closed after its echo.
      {{"-sone", "-ttwo"},
       rt::StatsMode::Summary,
       11,
       {"open one", "stats 10: prog +RTS -sone -ttwo \n", "open two", "close 10",
        "stats 11: prog +RTS -sone -ttwo \n"}},
      {{"-sone", "-s"},
       rt::StatsMode::Full,
       2,
       {"open one", "stats 10: prog +RTS -sone -s \n", "close 10",
        "stats 2: prog +RTS -sone -s \n"}},
      // An unopenable file fails the run and leaves the destination as it was.
      {{"-sbad/x"},
       rt::StatsMode::None,
       -1,
       {"open bad/x", "error: Can't open stats file bad/x\n"}},
      {{"-s", "-Sbad"},
       rt::StatsMode::Full,
       2,
       {"stats 2: prog +RTS -s -Sbad \n", "open bad", "error: Can't open stats file bad\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    Parsed run = parseRts(c.args);
    EXPECT_EQ(run.settings.statsMode, c.mode);
    EXPECT_EQ(run.settings.statsFd, c.fd);
    EXPECT_EQ(run.io.log, c.log);
    // A case fails with usage exactly when its transcript contains an error line; otherwise the
    // run continues.
    bool failed = std::any_of(c.log.begin(), c.log.end(),
                              [](const std::string& l) { return l.rfind("error", 0) == 0; });
    EXPECT_EQ(run.result.outcome,
              failed ? OptionsOutcome::FailedWithUsage : OptionsOutcome::Continue);
  }
}

TEST(Options, EchoHoldsProgramArgumentsAndEveryRuntimeArgument) {
  rt::RuntimeSettings settings;
  RecordingIo io;
  rt::parseRuntimeOptions({"./q", "a", "+RTS", "-s", "-RTS", "b", "--RTS", "c d"}, "-N2 -qm",
                          settings, io);
  // The echo lists the program words first, each marker removed and "c d" left as one unquoted
  // word. The environment's runtime words follow, then the command line's, each with a trailing
  // space.
  EXPECT_EQ(io.log, std::vector<std::string>{"stats 2: ./q a b c d +RTS -N2 -qm -s \n"});
}

// ---- texts --------------------------------------------------------------------------------

TEST(OptionsText, UsageTextFixedLinesOptionOrderAndClosing) {
  const auto& lines = rt::usageLines();
  // The fixed opening lines, which end in an empty line before the option entries begin.
  const std::vector<std::string> head{
      "",
      "Usage: <prog> <args> [+RTS <rtsopts> | -RTS <args>] ... --RTS <args>",
      "",
      "   +RTS    Indicates run time system options follow",
      "   -RTS    Indicates program arguments follow",
      "  --RTS    Indicates that ALL subsequent arguments will be given to the",
      "           program (including any of these RTS flags)",
      "",
      "The following run time system options are available:",
      "",
  };
  ASSERT_GT(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);

  // One entry per option, in this order; an entry starts with the option in the first
  // column block and runs on over indented lines; each names its default.
  const std::vector<std::string> order{
      "-?", "--info", "-K",  "-k",  "-A",  "-M",  "-H",
      "-m", "-G",     "-c",  "-w",  "-I",  "-t",  "-s",
      "-S", "-Z",     "-B",  "-hT", "-i",  "-C",  "-V",
      "-N", "-qg",    "-qb", "-qa", "-qm", "-qw", "--install-signal-handlers",
      "-e"};
  std::vector<std::string> entries;
  size_t i = head.size();
  // Lines beginning "  -" start a new entry, and any other line continues the current one. The
  // first empty line ends the list.
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    if (lines[i].rfind("  -", 0) == 0) {
      entries.push_back(lines[i]);
    } else {
      // A continuation line with no entry before it would mean the list does not begin with an
      // option.
      ASSERT_FALSE(entries.empty());
      entries.back() += "\n" + lines[i];
    }
  }
  ASSERT_EQ(entries.size(), order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    // The name runs from column 2 up to the first ' ', '[', '<' or '=' at or after column 3. For
    // example, "--install-signal-handlers=..." yields the part before '='.
    std::string name = entries[k].substr(2, entries[k].find_first_of(" [<=", 3) - 2);
    EXPECT_EQ(name, order[k]) << entries[k];
    // The first two entries, -? and --info, take no value, so they are not required to name a
    // default.
    if (k >= 2) {
      EXPECT_NE(entries[k].find("default"), std::string::npos) << entries[k];
    }
  }
  std::string rest;
  for (; i < lines.size(); ++i) rest += lines[i] + "\n";
  EXPECT_NE(rest.find("QSORTT_RTS environment variable"), std::string::npos) << rest;
  EXPECT_NE(rest.find("Other RTS options may be available"), std::string::npos) << rest;
  // An error line is one line: no entry may carry its own line break.
  for (const auto& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(OptionsText, InfoDescribesThisBuildInThePairLayout) {
  std::string info = rt::runtimeInfoText();
  std::vector<std::string> lines;
  for (size_t start = 0; start < info.size();) {
    size_t end = info.find('\n', start);
    // Every line, the last included, must end in a line feed.
    ASSERT_NE(end, std::string::npos) << "the text ends with a line feed";
    lines.push_back(info.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  // Each pair line is a space, then '[' on the first line or ',' on the others, then a quoted key
  // and a quoted value in parentheses.
  const std::regex pair(R"re( [\[,]\("([^"]*)", "([^"]*)"\))re");
  std::vector<std::pair<std::string, std::string>> pairs;
  // Every line but the last must be a pair; the last must be " ]".
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[k], m, pair)) << lines[k];
    EXPECT_EQ(lines[k][1], k == 0 ? '[' : ',') << lines[k];
    pairs.emplace_back(m[1], m[2]);
  }
  EXPECT_EQ(lines.back(), " ]");

  auto value = [&pairs](const std::string& key) {
    for (auto& [k, v] : pairs)
      if (k == key) return v;
    return std::string("(missing)");
  };
  EXPECT_EQ(pairs.front().second, "YES");
  EXPECT_EQ(value("qsortt runtime version"), QSORTT_VERSION);
  EXPECT_EQ(value("RTS way"), "rts_thr");
  EXPECT_EQ(value("Word size"), std::to_string(sizeof(void*) * 8));
  EXPECT_EQ(value("Compiler unregisterised"), "NO");
  EXPECT_EQ(value("Tables next to code"), "YES");
  for (const char* which : {"Build", "Host", "Target"}) {
    std::string w = which;
    // For each of build, host and target, the platform must be the architecture, vendor and OS
    // joined by hyphens.
    EXPECT_EQ(value(w + " platform"),
              value(w + " architecture") + "-" + value(w + " vendor") + "-" + value(w + " OS"));
#if defined(__x86_64__) && defined(__linux__)
    EXPECT_EQ(value(w + " platform"), "x86_64-unknown-linux");
#endif
  }
  std::set<std::string> keys;
  // insert reports false for a key already seen, so any repeated key fails.
  for (auto& p : pairs) EXPECT_TRUE(keys.insert(p.first).second) << "duplicate key " << p.first;
}

// ---- the process-level entry point ---------------------------------------------------------

// processRuntimeOptions on a real argument vector; the cases that end the process run in
// a child (death tests) and are checked by exit status and standard error.
class ProcessRuntimeOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable, the program name and the global settings are reset, so no test sees what an
    // earlier one left.
    unsetenv(rt::kOptionsEnvVar);
    rt::setProgName("prog");
    rt::runtimeSettings() = rt::RuntimeSettings();
  }
  void TearDown() override { unsetenv(rt::kOptionsEnvVar); }

  // Owns the strings so that argv may point into them.
  struct Argv {
    // The pointers go into the strings' own buffers and end in a null, like a real argv. args must
    // outlive ptrs.
    explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
      for (auto& s : args) ptrs.push_back(s.data());
      ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args.size()); }
    std::vector<std::string> args;
    std::vector<char*> ptrs;
  };
};

TEST_F(ProcessRuntimeOptions, RewritesArgvAndRecordsSettings) {
  setenv(rt::kOptionsEnvVar, "-N3 -qm", 1);
  Argv a({"prog", "x", "+RTS", "-N2", "-RTS", "y", "--RTS", "+RTS", "-N7"});
  int argc = a.argc();
  char* const* before = a.ptrs.data();
  // The command line sets -N2, which wins over the environment's -N3, while the environment's -qm
  // still clears workSharing.
  rt::processRuntimeOptions(argc, a.ptrs.data());
  ASSERT_EQ(argc, 5);
  std::vector<std::string> now(a.ptrs.begin(), a.ptrs.begin() + argc);
  EXPECT_EQ(now, (std::vector<std::string>{"prog", "x", "y", "+RTS", "-N7"}));
  EXPECT_EQ(a.ptrs[argc], nullptr);
  // The vector is rewritten in place: the same array, shortened, with a null at the new argc.
  EXPECT_EQ(a.ptrs.data(), before);
  EXPECT_EQ(rt::runtimeSettings().workerCount, 2u);
  EXPECT_FALSE(rt::runtimeSettings().workSharing);
}

TEST_F(ProcessRuntimeOptions, EmptyArgumentVector) {
  setenv(rt::kOptionsEnvVar, "-N2", 1);
  char* argv[] = {nullptr};
  int argc = 0;
  // Even with no argv[0], the environment's words are applied and argv stays an empty,
  // null-terminated vector.
  rt::processRuntimeOptions(argc, argv);
  EXPECT_EQ(argc, 0);
  EXPECT_EQ(argv[0], nullptr);
  EXPECT_EQ(rt::runtimeSettings().workerCount, 2u);
}

TEST_F(ProcessRuntimeOptions, EndingTheProcess) {
  // The threadsafe style re-runs the test binary for each death test instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> args) {
    Argv a(std::move(args));
    int argc = a.argc();
    rt::processRuntimeOptions(argc, a.ptrs.data());
    // Exit status 99 matches no expectation below, so a call that returns fails the test.
    std::exit(99);  // not reached when the process ends as expected
  };
  // The usage text follows the errors, one error line per line.
  EXPECT_EXIT(run({"prog", "+RTS", "-Nx", "-y"}), testing::ExitedWithCode(1),
              "^prog: bad value for -N\nprog: unknown RTS option: -y\nprog: \nprog: Usage: "
              "<prog> <args>.*\nprog: Other RTS options may be available[^\n]*\n$");
  // The usage text alone still begins with an empty "prog: " line before the usage line.
  EXPECT_EXIT(run({"prog", "+RTS", "-?"}), testing::ExitedWithCode(1), "^prog: \nprog: Usage: ");
  // Errors that stop: the message alone.
  EXPECT_EXIT(run({"prog", "+RTS", "-A1k", "-Nx"}), testing::ExitedWithCode(1),
              "^prog: error in RTS option -A1k: size outside allowed range "
              "\\(4096 - 2147483647\\)\n$");
  EXPECT_EXIT(run({"prog", "+RTS", "-m150"}), testing::ExitedWithCode(1),
              "^prog: bad RTS option: -m150\n$");
  // --info exits with status 0 and writes nothing to stderr; only stderr is matched here.
  EXPECT_EXIT(run({"prog", "+RTS", "--info"}), testing::ExitedWithCode(0), "^$");
  // An error reported before --info is still printed, but the exit status stays 0.
  EXPECT_EXIT(run({"prog", "+RTS", "-Nx", "--info"}), testing::ExitedWithCode(0),
              "^prog: bad value for -N\n$");

  Args tooMany{"prog", "+RTS"};
  for (int i = 0; i < 32; ++i) tooMany.push_back("-qm");
  // EXPECT_DEATH only requires a non-zero end, so the exit status of this internal error is not
  // checked.
  EXPECT_DEATH(run(tooMany), "^prog: internal error: too many RTS arguments \\(max 31\\)\n");
}

}  // namespace

TEST(Options, CommandLineEcho) {
  // A program word containing a space is not quoted, and every runtime word is followed by a
  // space.
  EXPECT_EQ(rt::commandLineEcho({"./q", "a b"}, {"-N2", "-s"}), "./q a b +RTS -N2 -s \n");
  // With no words at all, only the marker, its space and the newline remain.
  EXPECT_EQ(rt::commandLineEcho({}, {}), "+RTS \n");
}
