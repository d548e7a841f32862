// StackPool's part common to both kinds of stack: the hooks.
#include "runtime/sched/stacks/StackPool.h"

namespace rt {

StackPoolHooks stackpool_detail::gHooks;

void StackPool::setHooks(const StackPoolHooks& hooks) { stackpool_detail::gHooks = hooks; }

}  // namespace rt
