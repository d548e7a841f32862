#include "runtime/Settings.h"

#include <new>

namespace rt {

RuntimeSettings& runtimeSettings() {
  // Placement in static storage without a destructor: the record outlives every thread.
  alignas(RuntimeSettings) static unsigned char storage[sizeof(RuntimeSettings)];
  static RuntimeSettings* settings = new (storage) RuntimeSettings();
  return *settings;
}

}  // namespace rt
