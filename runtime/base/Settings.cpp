/*
 * Defines the single settings record, filled with every field's default at constant
 * initialisation.
 */
#include "runtime/base/Settings.h"

#include <type_traits>

namespace rt {

static_assert(std::is_trivially_destructible_v<RuntimeSettings>,
              "the settings record must outlive every thread without a destructor");

constinit RuntimeSettings detail::gRuntimeSettings{};

}  // namespace rt
