// Runtime options: the words of QSORTT_RTS and the command line between +RTS and -RTS.
//
// Owns: splitting the arguments into program and runtime arguments, checking each runtime
// argument, and recording it in the settings record (runtime/base/Settings.h). The texts it
// writes (the usage text, the runtime description for --info) are OptionsText's.
//
// The work is split in two layers so that the rules can be tested without ending the
// test process:
//  - parseRuntimeOptions() applies every rule and reports through an OptionsIo; it never
//    exits and touches no global state besides what the OptionsIo does.
//  - processRuntimeOptions() is what start-up calls: it runs the parser on the real
//    argument vector, environment and streams, and acts on the outcome (may end the
//    process).
//
// Invariants: at most kMaxRuntimeArgs runtime arguments are ever examined; the program
// arguments keep their order and element 0.
// Locking: none. Options are processed once, before any other runtime thread exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/Settings.h"
#include "runtime/process/OptionsText.h"

namespace rt {

inline constexpr std::size_t kMaxRuntimeArgs = 31;
// Interval options (-C, -V, -I, -i) saturate here: 10^10 ms, about 115 days.
inline constexpr std::int64_t kMaxIntervalMs = 10'000'000'000;

// The arguments after splitting, before any runtime argument is examined.
struct SplitArguments {
  std::vector<std::string> programArgs;        // element 0 first (when the input had one)
  std::vector<std::size_t> programArgIndices;  // each one's index in the command line
  std::vector<std::string> runtimeArgs;        // environment words first, then the command line
  bool tooMany = false;                        // more than kMaxRuntimeArgs runtime arguments
};

// Splits the environment value (words separated by C white space; may be null) and the
// command line (argv[0], argv[1], ...). Stops collecting at the first runtime argument
// beyond kMaxRuntimeArgs.
SplitArguments splitArguments(const std::vector<std::string>& commandLine, const char* envValue);

// Where the parser's effects go. The process uses the real streams and files; tests
// record a transcript.
class OptionsIo {
 public:
  virtual ~OptionsIo() = default;
  virtual void flushStdout() = 0;
  // One error line: the text without the program's name (the writer adds it).
  virtual void errorLine(const std::string& text) = 0;
  // Creates or truncates a statistics file; the descriptor, or -1 when it cannot.
  virtual int openStatsFile(const std::string& path) = 0;
  virtual void writeStats(int fd, const std::string& text) = 0;
  virtual void closeStatsFile(int fd) = 0;
};

enum class OptionsOutcome {
  Continue,         // settings recorded; run the program
  ShowInfo,         // --info: write runtimeInfoText() to standard output, exit 0
  FailedWithUsage,  // errors (or -?) were reported: write the usage text, exit 1
  Stopped,          // an error that stops was reported: exit 1, no usage text
  TooManyArgs,      // the internal-error stop; nothing was examined
};

struct OptionsResult {
  OptionsOutcome outcome = OptionsOutcome::Continue;
  SplitArguments split;
};

// Applies the runtime options in `commandLine` and `envValue` to `settings` (which the
// caller has set to defaults), reporting through `io`.
OptionsResult parseRuntimeOptions(const std::vector<std::string>& commandLine, const char* envValue,
                                  RuntimeSettings& settings, OptionsIo& io);

// What start-up calls, once, after the program's name is set and before the scheduler
// starts: processes QSORTT_RTS and argv into runtimeSettings(), and rewrites argv to
// hold only the program arguments (argv[0] kept, argc updated, argv[argc] == nullptr).
// Ends the process after --info (0), -? or an option error (1), or too many runtime
// arguments (the internal-error stop).
void processRuntimeOptions(int& argc, char** argv);

// The echo of the command line into a statistics file, written when the file is chosen:
// each program argument followed by a blank, "+RTS ", each runtime argument followed by a
// blank, a line feed.
std::string commandLineEcho(const std::vector<std::string>& programArgs,
                            const std::vector<std::string>& runtimeArgs);

}  // namespace rt
