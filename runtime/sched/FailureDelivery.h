// FailureDelivery: failures sent to a task from outside it, and the interruption mask.
//
// Owns: the sending of a failure to a task (the console interrupt to the main task, the
// stuck-task failure from the idle check, any throwTo) and the mask that holds them off.
// A task raises the failures sent to it in the order they were sent: a waiting task at
// once, mask or not (its wait ends without a value, and loses none); any other task at its
// next switch point once unmasked (SwitchPoint.h), including its first after a start, a
// wake-up or a blocking call.
//
// The protocol, and why a failure is never lost, never forged and never late:
//  1. A sender holds a reference to the target's record (Task.h) for as long as it may
//     touch it: throwTo takes one for the call; the idle check takes one, under the worker
//     locks, for each task it found stuck. A record is never read after it is freed.
//  2. throwTo posts the failure first, then looks for the target's wait: under every
//     worker lock it reads, from the registry of waiting tasks (WaitRegistry.h), the slot
//     and the number of the wait the target is in (Task::waitSeq), if any. It cancels that
//     wait under the slot's lock, and only if the entry with that number is still in the
//     slot's queue and a failure is still pending (the target cannot run meanwhile): a
//     wait that has ended, any later wait, and a wait begun after the target raised the
//     failure are left alone. A cancelled wait is made ready with waitFailed set, and a
//     failure is there to raise.
//  3. A task that is not found waiting (running, ready, in a blocking call, or about to
//     wait) raises the failure at its next switch point: the running one through its
//     worker's flag (every worker's is set), the others when they start (a start looks at
//     the pending failures, Switch.h). One about to wait joins the registry under its
//     worker's lock, which the sender takes after posting, so either the sender sees it
//     waiting or it sees the failure when it joins and ends its wait at once
//     (registerOrEndWait).
//  4. The stuck-task failure is sent only with the wait that was found stuck: under the
//     slot's lock the wait is cancelled if it is still there, and only then is the
//     failure posted (failWaitIfStill). A task woken meanwhile gets none.
//
// Invariants: a wait that ends as failed has a failure to raise (checked builds assert
// it); every failure posted is raised once, unless the task ends first.
// Locking: the pending failures are the task's failure lock's (Task.h); the registry is
// read under every worker lock, in index order with nothing else held; a wait is cancelled
// under the slot's lock alone.
#pragma once

#include <cstdint>
#include <exception>

namespace rt {

struct Task;
namespace detail {
class SlotCore;
}

// Sends a failure to `target` from outside (another task, or a non-task thread); the
// target must be alive when the call is made. It is raised at the target's next switch
// point while unmasked, or at once if the target waits on a slot (mask or not); a target
// inside a blocking call gets it after the call.
void throwTo(Task* target, std::exception_ptr failure);

// Sets the interruption mask of the calling task (an unmasked one raises a failure
// pending at once).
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

// The wait a task was found in: its slot (the finder keeps a reference to it) and the
// task's number for the wait.
struct TaskWait {
  detail::SlotCore* slot = nullptr;
  std::uint32_t seq = 0;
};

// For the finder of a waiting task: ends `wait` of `t` with `failure` if t still waits in
// it (checked under the slot's lock): the failure is posted and t made ready. False, and
// nothing sent, when that wait has ended. Gives up the finder's reference to the slot.
bool failWaitIfStill(Task* t, TaskWait wait, std::exception_ptr failure);

// For a task that has switched out to wait on a slot whose lock the caller still holds:
// enters it in its worker's registry of waiting tasks, unless a failure was sent to it
// before; then it leaves the slot's queue instead and false is returned (the caller makes
// it ready). Checked under the worker lock that a sender takes after posting the failure,
// so one of the two always sees the other.
bool registerOrEndWait(Task* t);

}  // namespace rt
