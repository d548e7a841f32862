// ConsoleHandlers: the handler list shared by the event threads of every system; see
// ConsoleHandlers.h.
#include "runtime/platform/ConsoleHandlers.h"

namespace rt::platform {

bool ConsoleHandlers::add(ConsoleHandler handler) {
  MutexLock lock(mu_);
  // When the list is full (kMax, 8 entries) the handler is dropped. Duplicates are accepted.
  if (count_ == kMax) return false;
  handlers_[count_++] = handler;
  return true;
}

bool ConsoleHandlers::remove(ConsoleHandler handler) {
  MutexLock lock(mu_);
  // Searching from the newest entry removes the latest duplicate; later entries shift down to keep
  // registration order.
  for (int i = count_ - 1; i >= 0; --i) {
    if (handlers_[i] != handler) continue;
    for (int j = i; j + 1 < count_; ++j) handlers_[j] = handlers_[j + 1];
    --count_;
    return true;
  }
  return false;
}

int ConsoleHandlers::count() {
  MutexLock lock(mu_);
  return count_;
}

bool ConsoleHandlers::dispatch(ConsoleEvent event) {
  // The list is copied under the lock and called outside it, so a handler that adds or removes
  // handlers does not deadlock. Such a change applies only to later events.
  ConsoleHandler copy[kMax];
  int n;
  {
    MutexLock lock(mu_);
    n = count_;
    for (int i = 0; i < n; ++i) copy[i] = handlers_[i];
  }
  for (int i = n - 1; i >= 0; --i) {
    if (copy[i](event)) return true;
  }
  return false;
}

void ConsoleHandlers::setDump(DumpHandler handler) {
  MutexLock lock(mu_);
  dump_ = handler;
}

void ConsoleHandlers::dispatchDump() {
  DumpHandler handler;
  {
    MutexLock lock(mu_);
    handler = dump_;
  }
  if (handler != nullptr) handler();
}

}  // namespace rt::platform
