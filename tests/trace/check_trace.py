#!/usr/bin/env python3
"""The scheduling trace of a trace build (-l): budget-4 runs of the program on several
workers give a Trace Event file in which every forked task has its fork, at least one run
slice and its end, the run slices of one worker never overlap, and every wake-up has a
waker (a task, and a flow arrow from it to the woken task's next slice). -l alone names
the file after the program, in the working directory; a stuck-task failure lists the stuck
tasks as the task dump does, then fails as in every build.

Usage: check_trace.py <trace build's qsortt> <trace build's qsortt_testprog>
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def run_program(program, workers, trace_arg, cwd):
    done = subprocess.run([program, "+RTS", "-N%d" % workers, trace_arg, "-RTS"], input=b"4\n",
                          cwd=cwd, capture_output=True, timeout=120)
    check(done.returncode == 0 and done.stdout.endswith(b"[1,2,3,4,5,6,7,8,9]\r\n"),
          "the traced run: status %d, output %r, errors %r"
          % (done.returncode, done.stdout, done.stderr))


def check_trace(path, workers, label):
    with open(path) as f:
        trace = json.load(f)
    events = trace["traceEvents"]
    check(trace["otherData"]["events_dropped"] == 0, label + ": events dropped")
    names = {e["tid"]: e["args"]["name"] for e in events
             if e["ph"] == "M" and e["name"] == "thread_name"}
    for k in range(workers):
        check(names.get(k + 1) == "worker %d" % k, label + ": a track for worker %d" % k)
    check("main thread" in names.values(), label + ": a track for the main thread")
    check(any(n.startswith("timer") for n in names.values()), label + ": a track for the timer")

    forked = {e["args"]["task"]: e["args"]["parent"] for e in events
              if e["ph"] == "i" and e["name"] == "fork"}
    slices = [e for e in events if e["ph"] == "X" and e["cat"] == "run"]
    ran = {e["args"]["task"] for e in slices}
    ended = {e["args"]["task"] for e in events if e["ph"] == "i" and e["name"] == "end"}
    check(len(forked) > 0, label + ": forks")
    for task, parent in forked.items():
        check(parent != 0 and (parent == 1 or parent in forked),
              label + ": task %d's parent %d is a task" % (task, parent))
        check(task in ran, label + ": task %d has a run slice" % task)
        check(task in ended, label + ": task %d has an end" % task)

    for k in range(workers):
        mine = sorted((e for e in slices if e["tid"] == k + 1), key=lambda e: e["ts"])
        for a, b in zip(mine, mine[1:]):
            check(a["ts"] + a["dur"] <= b["ts"] + 1e-9,
                  label + ": slices of worker %d overlap: %r and %r" % (k, a, b))
        check(all(e["tid"] in range(1, workers + 1) for e in slices),
              label + ": run slices only on worker tracks")

    wakes = [e for e in events if e["ph"] == "i" and e["name"] == "wake"]
    starts = {e["id"] for e in events if e["ph"] == "s"}
    arrivals = [e for e in events if e["ph"] == "f"]
    check(len(wakes) > 0, label + ": wake-ups")
    for w in wakes:
        check(w["args"]["waker"] != 0, label + ": a waker for the wake-up of task %d"
              % w["args"]["task"])
        check(w["args"]["flow"] in starts, label + ": a flow from the waker of task %d"
              % w["args"]["task"])
    for f in arrivals:
        check(f["id"] in starts, label + ": the arrow to a woken task starts at its waker")


def waits_in_read_of_stdin(pid):
    """True when the process's main thread waits in read(0, ...)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return False
    return len(fields) >= 2 and fields[0] == "0" and int(fields[1], 16) == 0


def interrupted_twice(program, path, cwd):
    """The run waits for its line; two SIGINTs 1.5 ms apart. The first ends the run (252),
    the second finds nothing stuck: the prompt is flushed and the trace written."""
    child = subprocess.Popen([program, "+RTS", "-N8", "-l" + path, "-RTS"], cwd=cwd,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not waits_in_read_of_stdin(child.pid) and time.monotonic() < deadline:
        time.sleep(0.002)
    time.sleep(0.02)
    child.send_signal(signal.SIGINT)
    time.sleep(0.0015)
    child.send_signal(signal.SIGINT)
    # stdin stays open until the end: the line never comes (an end of input before the
    # interrupt is taken would be a failure of its own, reported with status 1).
    out = child.stdout.read()
    err = child.stderr.read()
    child.wait(timeout=60)
    child.stdin.close()
    return child.returncode, out, err


def main():
    program, testprog = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory() as scratch:
        for workers in (2, 4, 8):
            for round_ in range(3):
                path = os.path.join(scratch, "run-%d-%d.json" % (workers, round_))
                run_program(program, workers, "-l" + path, scratch)
                if os.path.exists(path):
                    check_trace(path, workers, "-N%d round %d" % (workers, round_))
                else:
                    check(False, "no trace file at " + path)
        # -l alone: <program name>.trace.json in the working directory.
        run_program(program, 4, "-l", scratch)
        default = os.path.join(scratch, os.path.basename(program) + ".trace.json")
        if check(os.path.exists(default), "-l alone writes " + default):
            check_trace(default, 4, "-l alone")

        # A second interrupt while the exit is not stuck: the trace is written whole.
        kept = 0
        for round_ in range(30):
            path = os.path.join(scratch, "interrupted-%d.json" % round_)
            status, out, err = interrupted_twice(program, path, scratch)
            whole = False
            try:
                with open(path) as f:
                    whole = len(json.load(f)["traceEvents"]) > 0
            except (OSError, ValueError, KeyError):
                pass
            if status == 252 and out == b"Digite o numero de threads\r\n" and err == b"" and whole:
                kept += 1
            else:
                check(False, "interrupted twice, round %d: status %d, output %r, errors %r, "
                      "trace whole: %s" % (round_, status, out, err, whole))
        print("interrupted twice: prompt and trace kept in %d of 30 runs" % kept)

    # A stuck task: its listing, then the failure's own line.
    stuck = subprocess.run([testprog, "blocked-forever", "+RTS", "-N2", "-RTS"],
                           capture_output=True, text=True, timeout=120)
    check(stuck.returncode == 1, "the stuck run's status: %d" % stuck.returncode)
    check(re.fullmatch(r"qsortt_testprog: 1 stuck tasks\n"
                       r"  task 1 \(main\): waiting on slot 0x[0-9a-f]+ for \d+\.\d{3}s\n"
                       r"qsortt_testprog: thread blocked indefinitely in an MVar operation\n",
                       stuck.stderr) is not None,
          "the stuck tasks' listing before the failure: %r" % stuck.stderr)

    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
