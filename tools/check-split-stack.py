#!/usr/bin/env python3
"""Fails when a function of a hot unit calls code built without the stack check.

With segmented task stacks (runtime/platform/SplitStack.h), the linker redirects the stack
check of every function that calls a routine built without it (one of the C library's, of
GMP's, of the C++ runtime's, not wrapped by a thunk of platform/SplitStackWraps.txt) to
__morestack_non_split, which asks for 32 KB below the frame: called from a task's small
segment, such a function moves onto a large segment and back at every call. On the paths
that run all the time (the switch, slots, forks, the sort) that is a hot split; this check
lists the functions of BINARY that call __morestack_non_split, with the source file that
defines each (debug information), and fails on those defined in a hot unit, unless their
name is allowed (cold helpers that run rarely or off the task's stack).

Usage: tools/check-split-stack.py BINARY [--hot PATH]... [--list]
  --hot PATH   also count PATH (a source file, relative to the repository) as hot
  --list       print every function that calls __morestack_non_split, hot or not
Exit status: 0 when no hot function calls it, 1 otherwise, 2 when the tools fail.
"""

import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Units whose functions run on every switch, wait, fork or step of the sort.
HOT_UNITS = [
    "runtime/platform/ContextSwitch", "runtime/platform/Parker",
    "runtime/base/SpinLock", "runtime/base/OwnerBiasedLock", "runtime/base/IntrusiveList",
    "runtime/base/FreeBlocks",
    "runtime/sched/Switch", "runtime/sched/SwitchPoint", "runtime/sched/SwitchPath",
    "runtime/sched/TaskContext", "runtime/sched/Task", "runtime/sched/TaskAction",
    "runtime/sched/TaskBody", "runtime/sched/Slot", "runtime/sched/SlotCore",
    "runtime/sched/SchedPolicy", "runtime/sched/ReadyQueue", "runtime/sched/WaitRegistry",
    "runtime/sched/Worker", "runtime/sched/WorkerLock", "runtime/sched/Counters",
    "runtime/sched/NextTask", "runtime/sched/SwitchCheck", "runtime/sched/SwitchCompletion",
    "runtime/sched/OsThread", "runtime/sched/Serve", "runtime/sched/stacks/StackPool",
    "runtime/sched/stacks/SegmentedStacks",
    "runtime/sched/Scheduler", "runtime/sched/BlockingCall",
    "src/QuickSortT", "src/QuickSortS", "src/List", "src/Integer",
]

# Functions of hot units that may call code without the check: cold by design (a throw
# kept out of line for this very reason), once per run, or run on the helper stack with
# the checks off (the pool's own work).
ALLOWED = [
    r"^rt::detail::\(anonymous namespace\)::throwBadAlloc\(\)$",
    r"^rt::\(anonymous namespace\)::throwStackOverflow\(\)$",
    r"^rt::startScheduler\(",
    r"^rt::runMainTask\(",
    r"^rt::shutdownSchedulerForTests\(\)$",
    r"^rt::\(anonymous namespace\)::defaultReporter\(",
    r"^rt::\(anonymous namespace\)::growStack\(",
    r"^rt::\(anonymous namespace\)::(refillFromShared|spillToShared|mapDedicated|unmapDedicated|trimIdleOnHelper)\(",
    r"^rt::StackPool::(configure|trimIdle|releaseThreadCache|trim|sharedCount|sharedBytes|onMainThreadStack)\(",
]


def run(cmd):
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"check-split-stack: {' '.join(cmd)} failed: {e}")


def callers_of_non_split(binary):
    """Mangled names of the functions whose code calls __morestack_non_split."""
    callers, current = set(), None
    header = re.compile(r"^[0-9a-f]+ <(.+)>:$")
    for line in run(["objdump", "-d", "--no-show-raw-insn", binary]).splitlines():
        m = header.match(line)
        if m:
            current = m.group(1)
        elif current and "call" in line and "<__morestack_non_split>" in line:
            callers.add(current)
    return callers


def defining_files(binary):
    """Mangled name -> the source file that defines it (from the debug information)."""
    files = {}
    for line in run(["nm", "-l", "--defined-only", binary]).splitlines():
        parts = line.split()
        if len(parts) >= 4:
            files.setdefault(parts[2], parts[3].rsplit(":", 1)[0])
    return files


def demangle(names):
    out = run(["c++filt"] + list(names)) if names else ""
    return dict(zip(names, out.splitlines()))


def unit_of(path):
    """runtime/sched/Switch for .../runtime/sched/Switch.cpp or a staged copy of Switch.h
    (the last runtime/, src/ or tests/ folder of the path)."""
    path = os.path.normpath(path)
    for anchor in ("runtime/", "src/", "tests/"):
        at = path.rfind("/" + anchor)
        if at >= 0:
            return os.path.splitext(path[at + 1:])[0]
    return None


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("binary")
    p.add_argument("--hot", action="append", default=[])
    p.add_argument("--list", action="store_true")
    args = p.parse_args()

    hot = set(HOT_UNITS) | {os.path.splitext(h)[0] for h in args.hot}
    callers = sorted(callers_of_non_split(args.binary))
    files = defining_files(args.binary)
    names = demangle(callers)
    allowed = [re.compile(a) for a in ALLOWED]
    offenders = []
    for mangled in callers:
        name = names.get(mangled, mangled)
        unit = unit_of(files.get(mangled, ""))
        if args.list:
            print(f"{unit or '?'}: {name}")
        if unit in hot and not any(a.search(name) for a in allowed):
            offenders.append(f"{unit}: {name}")
    if offenders:
        print(f"check-split-stack: {args.binary}: functions of hot units call code built "
              "without the stack check (wrap the routine in "
              "runtime/platform/SplitStackWraps.txt, or move the call out of line):",
              file=sys.stderr)
        for o in offenders:
            print("  " + o, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
