/*
 * Checks at compile time that the highest worker's lock ranks below the idle-thread lock, and
 * gives each thread an identity for checked builds.
 */
#include "runtime/sched/WorkerLock.h"

#include "runtime/base/Settings.h"

namespace rt {

static_assert(workerLockRank(static_cast<int>(kMaxWorkerCount) - 1) <
                  static_cast<int>(LockRank::IdleThreads),
              "every worker's lock ranks below the idle-thread lock");

// Each thread has its own thread_local byte, so its address tells threads apart, including threads
// that have no runtime record.
const void* WorkerLock::threadIdentity() {
  static thread_local char identity;
  return &identity;
}

}  // namespace rt
