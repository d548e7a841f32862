// Fuzz target: the runtime options, from the environment variable's words and the command
// line through parseRuntimeOptions. Statistics files are created only in a scratch folder
// of this process, whatever name an option gives. Checked: the split against a model of the
// splitting rules, the outcome against what was reported, and the settings' invariants
// after a run that goes on.
//
// Input: segments separated by NUL bytes; the first is the environment variable's value
// (absent when it starts with byte 0x01), the others are argv[1], argv[2], ...
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "runtime/base/Settings.h"
#include "runtime/process/Options.h"

namespace {

// Writes statistics files under a scratch folder only; records the error lines.
class ScratchIo : public rt::OptionsIo {
 public:
  std::vector<std::string> errors;

  void flushStdout() override {}
  void errorLine(const std::string& text) override { errors.push_back(text); }
  int openStatsFile(const std::string& path) override {
    if (path.find('\n') != std::string::npos) return -1;  // a name to refuse, now and then
    static const std::string dir = [] {
      char tmpl[] = "/tmp/qsortt-fuzz-options-XXXXXX";
      const char* made = mkdtemp(tmpl);
      FUZZ_CHECK(made != nullptr);
      return std::string(made);
    }();
    const std::string file = dir + "/stats" + std::to_string(opened_++ % 4);
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  void writeStats(int fd, const std::string& text) override {
    FUZZ_CHECK(fd == 2 || ::write(fd, text.data(), text.size()) >= 0);
  }
  void closeStatsFile(int fd) override { ::close(fd); }

 private:
  unsigned opened_ = 0;
};

bool cSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The splitting rules, written out again.
rt::SplitArguments modelSplit(const std::vector<std::string>& argv, const char* env) {
  rt::SplitArguments m;
  std::vector<std::string> runtime;
  if (env != nullptr) {
    std::string word;
    for (const char* p = env;; ++p) {
      if (*p == '\0' || cSpace(*p)) {
        if (!word.empty()) runtime.push_back(word);
        word.clear();
        if (*p == '\0') break;
      } else {
        word.push_back(*p);
      }
    }
  }
  m.programArgs.push_back(argv[0]);
  bool rts = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--RTS") {
      m.programArgs.insert(m.programArgs.end(), argv.begin() + i + 1, argv.end());
      break;
    }
    if (argv[i] == "--") {
      m.programArgs.insert(m.programArgs.end(), argv.begin() + i, argv.end());
      break;
    }
    if (argv[i] == "+RTS") {
      rts = true;
    } else if (argv[i] == "-RTS") {
      rts = false;
    } else {
      (rts ? runtime : m.programArgs).push_back(argv[i]);
    }
  }
  m.tooMany = runtime.size() > rt::kMaxRuntimeArgs;
  m.runtimeArgs = runtime;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> segments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      segments.emplace_back();
    } else {
      segments.back().push_back(static_cast<char>(data[i]));
    }
  }
  const bool hasEnv = segments[0].empty() || segments[0][0] != '\x01';
  const char* env = hasEnv ? segments[0].c_str() : nullptr;
  std::vector<std::string> argv{"qsortt"};
  argv.insert(argv.end(), segments.begin() + 1, segments.end());

  rt::RuntimeSettings settings;
  ScratchIo io;
  const rt::OptionsResult result = rt::parseRuntimeOptions(argv, env, settings, io);
  if (settings.statsFd > 2) ::close(settings.statsFd);

  const rt::SplitArguments model = modelSplit(argv, env);
  FUZZ_CHECK(result.split.tooMany == model.tooMany);
  if (!model.tooMany) {
    FUZZ_CHECK(result.split.runtimeArgs == model.runtimeArgs);
    FUZZ_CHECK(result.split.programArgs == model.programArgs);
    FUZZ_CHECK(result.split.programArgIndices.size() == model.programArgs.size());
    for (std::size_t k = 0; k < model.programArgs.size(); ++k)
      FUZZ_CHECK(argv[result.split.programArgIndices[k]] == model.programArgs[k]);
  }

  bool asked = false;  // "-?" among the arguments examined
  for (const std::string& a : result.split.runtimeArgs) {
    if (a == "--info") break;
    if (a.size() >= 2 && a[0] == '-' && a[1] == '?') asked = true;
  }
  switch (result.outcome) {
    case rt::OptionsOutcome::TooManyArgs:
      FUZZ_CHECK(model.tooMany && io.errors.empty());
      break;
    case rt::OptionsOutcome::Continue:
      FUZZ_CHECK(io.errors.empty() && !asked);
      FUZZ_CHECK(settings.workerCount >= 1 && settings.workerCount <= rt::kMaxWorkerCount);
      FUZZ_CHECK(settings.maxHeapBytes == 0 ||
                 (settings.maxHeapBytes >= 4096 && settings.maxHeapBytes <= 4294967295u));
      FUZZ_CHECK(settings.maxStackBytes >= 1 && settings.maxStackBytes <= 4294967295u);
      FUZZ_CHECK(settings.initialStackBytes >= 1 && settings.initialStackBytes <= 4294967295u);
      FUZZ_CHECK(settings.tickMs >= 0);
      if (settings.tickMs == 0) {
        FUZZ_CHECK(settings.timeSliceMs == 0 && settings.idleIntervalMs == 0 &&
                   settings.ticksPerSlice == 0);
      } else {
        FUZZ_CHECK(settings.ticksPerSlice == settings.timeSliceMs / settings.tickMs);
        for (std::int64_t interval :
             {settings.timeSliceMs, settings.idleIntervalMs, settings.heapSampleMs})
          FUZZ_CHECK(interval <= 0 || settings.tickMs <= interval);
      }
      FUZZ_CHECK(settings.statsFd == -1 || settings.statsFd == 2 ||
                 settings.statsMode != rt::StatsMode::None);
      break;
    case rt::OptionsOutcome::FailedWithUsage:
      FUZZ_CHECK(!io.errors.empty() || asked);
      break;
    case rt::OptionsOutcome::Stopped:
      FUZZ_CHECK(!io.errors.empty());
      break;
    case rt::OptionsOutcome::ShowInfo:
      break;
  }
  return 0;
}
