#include "runtime/sched/WorkerLock.h"

namespace rt {

const void* WorkerLock::threadIdentity() {
  static thread_local char identity;
  return &identity;
}

}  // namespace rt
