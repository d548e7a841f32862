/*
 * Stores the process-wide flag that decides whether newly made slot locks are owner-biased.
 */
#include "runtime/sched/SlotLock.h"

namespace rt {

// False until set, so slots made earlier get an unbiased plain spin lock.
bool detail::gSlotLockBiased = false;

void setSlotLockBiased(bool biased) { detail::gSlotLockBiased = biased; }

}  // namespace rt
