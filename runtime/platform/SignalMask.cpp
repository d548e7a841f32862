/*
 * Records which console signals the process started with ignored, and builds the mask every
 * runtime thread blocks from that record. recordConsoleSignalsAtStart must run before
 * consoleSignals or blockedEverywhere is used, since both read the record.
 */
#include "runtime/platform/SignalMask.h"

#include <pthread.h>

namespace rt::platform {

namespace {

bool gIgnoredAtStart[2] = {false, false};  // SIGINT, SIGQUIT; written before any thread

// Any signal other than SIGINT maps to slot 1, the one for SIGQUIT.
int consoleSignalSlot(int sig) {
  return sig == SIGINT ? 0 : 1;
}

}  // namespace

int eventThreadSignal() {
  return SIGRTMIN + 3;
}

void recordConsoleSignalsAtStart() {
  struct sigaction old {};
  sigaction(SIGINT, nullptr, &old);
  gIgnoredAtStart[consoleSignalSlot(SIGINT)] = old.sa_handler == SIG_IGN;
  sigaction(SIGQUIT, nullptr, &old);
  gIgnoredAtStart[consoleSignalSlot(SIGQUIT)] = old.sa_handler == SIG_IGN;
}

bool ignoredAtStart(int sig) {
  return gIgnoredAtStart[consoleSignalSlot(sig)];
}

sigset_t consoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  if (!ignoredAtStart(SIGINT)) sigaddset(&set, SIGINT);
  if (!ignoredAtStart(SIGQUIT)) sigaddset(&set, SIGQUIT);
  return set;
}

sigset_t blockedEverywhere() {
  sigset_t set = consoleSignals();
  sigaddset(&set, kDumpSignal);
  sigaddset(&set, eventThreadSignal());
  return set;
}

void useRuntimeThreadSignalMask() {
  sigset_t set = blockedEverywhere();
  // SIG_SETMASK replaces the thread's whole mask rather than adding to it.
  pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

}  // namespace rt::platform
