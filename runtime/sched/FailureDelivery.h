// FailureDelivery: failures sent to a task from outside it, and the interruption mask.
//
// Owns: the sending of a failure to a task (the console interrupt to the main task, the
// stuck-task failure from the idle check, any throwTo) and the mask that holds them off.
// A failure sent is stored on the task. A task waiting on a slot is taken out of the
// slot's queue (it receives no value and loses none) and made ready with the failure,
// mask or not; any other task raises it at its next switch point once unmasked
// (SwitchPoint.h). The sender finds a waiting task's slot through the registry of waiting
// tasks (WaitRegistry.h), under every worker lock, taken once (failures are rare), so a
// wait itself takes no lock for it; a task that joins the registry after the failure was
// posted sees it when it joins and ends its wait at once (registerOrEndWait).
//
// Invariants: a task has at most one pending failure (a later one replaces it); a wait
// ended by a failure leaves the slot's queue before its task is made ready.
// Locking: the pending failure is the task's failure lock's (Task.h); the registry is read
// under every worker lock, in index order with nothing else held; the slot's wait is
// cancelled under the slot's lock alone.
#pragma once

#include <exception>

namespace rt {

struct Task;

// Sends a failure to `target` from outside (another task, or a non-task thread). It is
// raised at the target's next switch point while unmasked, or at once if the target
// waits on a slot (mask or not); a target inside a blocking call gets it after the call.
void throwTo(Task* target, std::exception_ptr failure);

// The interruption mask of the calling task.
bool taskMasked();
void setTaskMasked(bool masked);

class MaskGuard {  // masks the calling task for its scope when it was unmasked
 public:
  MaskGuard();
  ~MaskGuard();
  MaskGuard(const MaskGuard&) = delete;
  MaskGuard& operator=(const MaskGuard&) = delete;

 private:
  bool changed_;
};

// Sends `failure` to `t` (throwTo without the checks of a public call).
void deliverFailure(Task* t, std::exception_ptr failure);

// For a task that has switched out to wait on a slot whose lock the caller still holds:
// enters it in its worker's registry of waiting tasks, unless a failure was sent to it
// before; then it leaves the slot's queue instead and false is returned (the caller makes
// it ready). Checked under the worker lock that deliverFailure() takes after posting the
// failure, so one of the two always sees the other.
bool registerOrEndWait(Task* t);

}  // namespace rt
