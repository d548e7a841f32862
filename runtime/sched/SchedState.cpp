#include "runtime/sched/SchedState.h"

namespace rt {

Sched* gSched = nullptr;

}  // namespace rt
