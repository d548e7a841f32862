#!/usr/bin/env python3
"""gdb's `info tasks` (tools/gdb/qsortt.py) on a core file of the scenario program, made while
tasks are in every state: the listing shows each, as the task dump does. Skipped (77) when
gdb is missing.

Usage: gdb_info_tasks.py <qsortt_testprog> <source dir>
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def main():
    testprog, source_dir = sys.argv[1], sys.argv[2]
    gdb = shutil.which("gdb")
    if gdb is None:
        print("gdb is missing: skipped")
        return SKIP
    extension = os.path.join(source_dir, "tools", "gdb", "qsortt.py")
    with tempfile.TemporaryDirectory() as scratch:
        core = os.path.join(scratch, "core")
        # The scenario's reader blocks on standard input, a pipe kept open until the core is
        # made; -K64k keeps the stacks' reservations, and so the core, small.
        read_end, write_end = os.pipe()
        made = subprocess.run(
            [gdb, "-nx", "-batch", "-ex", "set pagination off",
             "-ex", "handle SIGUSR1 SIGUSR2 SIG37 SIGPIPE nostop noprint pass",
             "-ex", "run", "-ex", "gcore " + core, "-ex", "kill",
             "--args", testprog, "dump-scene", "abort", "+RTS", "-N2", "-K64k", "-RTS"],
            stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            timeout=240)
        os.close(read_end)
        os.close(write_end)
        if not os.path.exists(core):
            print(made.stdout)
            print("no core file was made")
            return 1
        listed = subprocess.run(
            [gdb, "-nx", "-batch", "-ex", "source " + extension, "-ex", "info tasks",
             testprog, core],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240).stdout
    expected = [
        r"task dump: 2 workers, 4 tasks alive, 4 listed\n",
        r"  worker 0: \d+ ready, running task 1, served by the main thread\n",
        r"  worker 1: \d+ ready, (idle|running task \d+), served by qsortt-w\d+\n",
        r"  task 1 \(main\): running on worker 0 for \d+\.\d{3}s\n",
        r"  task \d+: waiting on slot 0x[0-9a-f]+ for \d+\.\d{3}s, parent 1\n",
        r"  task \d+: in a blocking call \(from worker 0\) for \d+\.\d{3}s, parent 1\n",
        r"  task \d+: (ready|running) on worker \d for \d+\.\d{3}s, parent 1\n",
    ]
    missing = [e for e in expected if not re.search(e, listed)]
    if missing:
        print(listed)
        for e in missing:
            print("missing:", e)
        return 1
    print(listed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
