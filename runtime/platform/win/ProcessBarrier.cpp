// ProcessBarrier, on Windows: FlushProcessWriteBuffers, which makes every processor running
// a thread of the process pass a full barrier (by an inter-processor interrupt). Nothing to
// register.
//
// Not under Wine: there (Wine 8) FlushProcessWriteBuffers is an empty stub (it logs
// "fixme:virtual:NtFlushProcessWriteBuffers stub" and returns), so a lock that relies on it
// lets two threads in at once: many-worker runs lost track of tasks and hung. Wine is known
// by the export of its own ntdll (wine_get_version); the barrier is then not offered, and
// the locks that would use it take their plain, locked path (Scheduler.cpp).
#include "runtime/platform/ProcessBarrier.h"

#include <windows.h>

namespace rt::platform {

namespace {

bool underWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

bool enableProcessBarrier() {
  static const bool offered = !underWine();
  return offered;
}

bool processBarrier() {
  FlushProcessWriteBuffers();
  return true;
}

}  // namespace rt::platform
