// StackFault on POSIX (StackFault.h): nothing to install.
#include "runtime/platform/StackFault.h"

namespace rt::platform {

void handleStackFaults(bool (*)(const char*), void (*)()) {}

void keepStackFaultRoom() {}

}  // namespace rt::platform
