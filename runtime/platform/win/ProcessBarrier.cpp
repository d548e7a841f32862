// ProcessBarrier, on Windows: FlushProcessWriteBuffers, which makes every processor running
// a thread of the process pass a full barrier (by an inter-processor interrupt). Nothing to
// register.
#include "runtime/platform/ProcessBarrier.h"

#include <windows.h>

namespace rt::platform {

bool enableProcessBarrier() { return true; }

bool processBarrier() {
  FlushProcessWriteBuffers();
  return true;
}

}  // namespace rt::platform
