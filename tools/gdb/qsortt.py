"""gdb extension for qsortt: `info tasks` lists the runtime's tasks and workers, as the task
dump (SIGUSR2) does, from a stopped process or a core file.

    (gdb) source tools/gdb/qsortt.py
    (gdb) info tasks

It reads the scheduler's record (rt::gSched) through the debug information of the binary
(every preset builds with it): each worker's running task, ready queue, waiting tasks (the
registry of waiting tasks) and tasks in blocking calls. "for ..." is the time in the state,
exact to the timer's tick (20 ms by default), up to the time now on a live process (the
monotonic clock, which gdb's host shares with the process), and in a core file up to the
runtime's task clock, the time of the last tick before the core was made.

The command takes over gdb's `info tasks`, which lists Ada tasks: a C++ program has none.
"""

import time

import gdb

STATES = ["new", "ready", "running", "waiting", "in a blocking call", "finished"]


def atomic(value):
    """The value held by a std::atomic (libstdc++'s layouts)."""
    for path in (("_M_i",), ("_M_b", "_M_p"), ("_M_base", "_M_i")):
        v = value
        try:
            for field in path:
                v = v[field]
            return v
        except gdb.error:
            continue
    return value


def list_items(lst, links):
    """The elements of an IntrusiveList, following each element's `links` field."""
    item = lst["head_"]
    seen = 0
    while int(item) != 0 and seen < 1000000:
        yield item
        item = item[links]["next"]
        seen += 1


def task_name(t):
    name = "task %d" % int(t["id"])
    if bool(t["isMain"]):
        name += " (main)"
    return name


def how_long(t, clock_ms, tick_ms):
    if tick_ms <= 0:
        return "(time not kept: timer off)"
    since = int(t["stateSinceMs"])
    ms = clock_ms - since if clock_ms > since else 0
    return "for %d.%03ds" % (ms // 1000, ms % 1000)


def parent_part(t):
    parent = int(t["parent"])
    return ", parent %d" % parent if parent != 0 else ""


def task_clock_ms():
    """The task clock now: read from the monotonic clock on a live process (the runtime's
    clock stands still while its timer does), the last tick's reading in a core file."""
    last_tick = int(atomic(gdb.parse_and_eval("rt::gTaskClockMs")))
    try:
        live = gdb.selected_inferior().connection.type != "core"
    except (AttributeError, gdb.error):
        live = False
    if not live:
        return last_tick
    origin = int(atomic(gdb.parse_and_eval("rt::gTaskClockOriginNs")))
    return max(last_tick, (time.monotonic_ns() - origin) // 1000000)


def thread_name(th):
    if int(th) == 0:
        return "no thread"
    if bool(th["isMain"]):
        return "the main thread"
    return "qsortt-w%d" % int(th["number"])


class InfoTasks(gdb.Command):
    """List the qsortt runtime's workers and tasks (as the SIGUSR2 task dump does)."""

    def __init__(self):
        super().__init__("info tasks", gdb.COMMAND_STATUS)

    def invoke(self, arg, from_tty):
        sched = gdb.parse_and_eval("rt::gSched")
        if int(sched) == 0:
            print("no qsortt scheduler in this process (rt::gSched is null)")
            return
        s = sched.dereference()
        workers = int(s["workerCount"])
        tick_ms = int(s["tickMs"])
        clock_ms = task_clock_ms()
        # The shared count and what each worker holds pending (Counters.h).
        word = int(atomic(s["liveTasks"]))
        for i in range(workers):
            word += int(atomic(s["workers"][i]["pendingLive"]))
        alive = word & 0xFFFFFFFF
        if alive >= 0x80000000:
            alive -= 0x100000000
        worker_lines = []
        task_lines = []
        for i in range(workers):
            w = s["workers"][i]
            queue = w["queue"]
            ready = int(atomic(queue["count_"]))
            owner = w["owner"]
            running = atomic(w["running"])
            line = "worker %d: %d ready, " % (i, ready)
            if int(owner) == 0:
                line += "free (no thread)"
            elif int(running) != 0 and int(running["state"]) == 2:
                line += "running task %d, served by %s" % (int(running["id"]), thread_name(owner))
                task_lines.append((int(running["id"]), "%s: running on worker %d %s%s" % (
                    task_name(running), i, how_long(running, clock_ms, tick_ms),
                    parent_part(running))))
            else:
                line += "idle, served by %s" % thread_name(owner)
            worker_lines.append(line)
            for t in list_items(queue["list_"], "readyLinks"):
                task_lines.append((int(t["id"]), "%s: ready on worker %d %s%s" % (
                    task_name(t), i, how_long(t, clock_ms, tick_ms), parent_part(t))))
            for t in list_items(w["registry"]["list_"], "registryLinks"):
                if int(atomic(t["liveHome"])) == 0:
                    continue
                task_lines.append((int(t["id"]), "%s: waiting on slot 0x%x %s%s" % (
                    task_name(t), int(atomic(t["waitingOn"])), how_long(t, clock_ms, tick_ms),
                    parent_part(t))))
            for t in list_items(w["blocking"], "readyLinks"):
                task_lines.append((int(t["id"]), "%s: in a blocking call (from worker %d) %s%s" % (
                    task_name(t), i, how_long(t, clock_ms, tick_ms), parent_part(t))))
        task_lines.sort(key=lambda x: x[0])
        print("task dump: %d workers, %d tasks alive, %d listed" % (workers, alive, len(task_lines)))
        for line in worker_lines:
            print("  " + line)
        for _, line in task_lines:
            print("  " + line)


InfoTasks()
