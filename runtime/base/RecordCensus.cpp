/*
 * Defines the census counters in checked builds and returns their current values, each loaded
 * separately; other builds return zeros.
 */
#include "runtime/base/RecordCensus.h"

namespace rt {

#if RT_CHECKS
namespace census {
std::atomic<std::int64_t> tasks{0}, slots{0}, stacks{0};
}  // namespace census

RecordCounts recordsInUse() {
  return {census::tasks.load(), census::slots.load(), census::stacks.load()};
}
#else
RecordCounts recordsInUse() { return {}; }
#endif

}  // namespace rt
