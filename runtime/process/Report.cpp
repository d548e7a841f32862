#include "runtime/process/Report.h"

#include <new>

#include "runtime/base/ErrorLine.h"
#include "runtime/io/Handle.h"
#include "runtime/base/Settings.h"

namespace rt {

void flushStdoutDiscarding() {
  try {
    hFlush(stdoutHandle());
  } catch (const TaskStopped&) {
    throw;  // the task is being ended: it writes nothing more
  } catch (...) {
    // A report goes out even when the pending output cannot.
  }
}

void uncaughtExceptionHandler(const Failure& failure) {
  flushStdoutDiscarding();
  errorBelch("%s", reportBytes(failure.render()).c_str());
}

void reportForkedFailure(const Failure& failure) {
  try {
    if (dynamic_cast<const StackOverflow*>(&failure)) {
      reportStackOverflow(runtimeSettings().maxStackBytes);
    } else {
      uncaughtExceptionHandler(failure);
    }
  } catch (const TaskStopped&) {
    throw;
  } catch (const std::bad_alloc&) {
    errorBelch("%s", kOutOfMemoryText);
  } catch (...) {
    // Only the task ends; a report that cannot be written is not a reason to end more.
  }
}

void reportStackOverflow(std::uint64_t maxStackBytes) {
  // The runtime's own reports carry no program name.
  writeStderrRaw(
      "Stack space overflow: current size %ld bytes.\nUse `+RTS -Ksize -RTS' to increase it.\n",
      static_cast<long>(maxStackBytes));
}

void reportHeapExhausted(std::uint64_t maxHeapBytes) {
  writeStderrRaw(
      "Heap exhausted;\nCurrent maximum heap size is %lu bytes (%lu MB);\n"
      "use `+RTS -M<size>' to increase it.\n",
      static_cast<unsigned long>(maxHeapBytes), static_cast<unsigned long>(maxHeapBytes / 1048576));
}

void reportAllocationFailure(std::size_t bytes, const char* purpose) {
  writeStderrRaw("malloc: failed on request for %lu bytes; message: %s\n",
                 static_cast<unsigned long>(bytes), purpose);
}

}  // namespace rt
