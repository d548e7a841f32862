#!/usr/bin/env python3
"""tools/trace-view in a real browser: the trace of a budget-4 run on 4 workers becomes a
page that headless Chromium loads from the disk, with nothing to fetch, and the page's
script draws, in the rendered DOM, a track per worker, the main thread and the timer, a
slice per run slice of the trace (its task on it), a marker per fork, and an arrow per
wake-up from its waker. Input that is not a trace gets a message and no page.

Usage: check_trace_view.py <trace build's qsortt> <source dir> [screenshot.png]
"""

import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


class Elements(html.parser.HTMLParser):
    """The rendered DOM's elements: (tag, attributes, text of the element's first data)."""

    def __init__(self):
        super().__init__()
        self.found = []
        self.open_text = None

    def handle_starttag(self, tag, attrs):
        self.found.append([tag, dict(attrs), ""])
        self.open_text = self.found[-1]

    def handle_data(self, data):
        if self.open_text is not None and not self.open_text[2]:
            self.open_text[2] = data

    def handle_endtag(self, tag):
        self.open_text = None


def chromium_command():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def browse(browser, scratch, url, *what, size="1400,420"):
    """Runs the browser headless on the page: a fresh profile, nothing in the background."""
    command = [browser, "--headless", "--disable-gpu", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--no-first-run",
               "--disable-dev-shm-usage", "--user-data-dir=" + os.path.join(scratch, "profile"),
               "--window-size=" + size]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # (Chromium refuses to run as root otherwise)
    command += list(what) + ["file://" + url]
    return subprocess.run(command, capture_output=True, text=True, timeout=180)


def rendered(browser, scratch, url):
    """The elements of the page's DOM once its script has run."""
    shown = browse(browser, scratch, url, "--dump-dom")
    dom = Elements()
    dom.feed(shown.stdout)
    return dom.found, shown


def tick_ms(found):
    """The times on the axis, in milliseconds ("0", "250.000 \u00b5s", "5.000 ms", "1.200 s")."""
    scale = {"\u00b5s": 0.001, "ms": 1, "s": 1000}
    ticks = [0.0]
    for t, a, text in found:
        if t == "text" and a.get("class") == "tick" and text != "0":
            number, unit = text.split()
            ticks.append(float(number) * scale[unit])
    return ticks


def main():
    qsortt, source_dir = sys.argv[1], sys.argv[2]
    screenshot = sys.argv[3] if len(sys.argv) > 3 else None
    view = os.path.join(source_dir, "tools", "trace-view")
    browser = chromium_command()
    if browser is None:
        print("chromium not found (tools/install-deps.sh test installs it)")
        return 1
    with tempfile.TemporaryDirectory() as scratch:
        trace_path = os.path.join(scratch, "run.trace.json")
        run = subprocess.run([qsortt, "+RTS", "-N4", "-l" + trace_path, "-RTS"], input=b"4\n",
                             capture_output=True, timeout=120)
        if not check(run.returncode == 0, "the traced run: %r" % (run.stderr,)):
            return 1
        made = subprocess.run([sys.executable, view, trace_path], capture_output=True, text=True,
                              timeout=120)
        page = os.path.join(scratch, "run.trace.html")
        check(made.returncode == 0 and made.stdout.strip() == page,
              "trace-view: status %d, %r %r" % (made.returncode, made.stdout, made.stderr))
        with open(trace_path) as f:
            events = json.load(f)["traceEvents"]
        with open(page) as f:
            source = f.read()
        # Self-contained: nothing the browser would fetch, and a policy that forbids it.
        check("default-src 'none'" in source, "the page's content security policy")
        for fetch in ("<link", " src=", "href=", "@import", "url(http"):
            check(fetch not in source, "the page would fetch something: %r" % fetch)

        found, shown = rendered(browser, scratch, page)
        if not check(any(tag == "svg" for tag, _, _ in found),
                     "no drawing in the rendered page: status %d, %s"
                     % (shown.returncode, shown.stderr[-2000:])):
            return report()

        def elements(tag, cls, found=found):
            return [a for t, a, _ in found if t == tag and cls in a.get("class", "").split()]

        labels = {text for t, a, text in found
                  if t == "text" and "track-label" in a.get("class", "")}
        for name in ["worker %d" % k for k in range(4)] + ["main thread"]:
            check(name in labels, "a track for %s (tracks: %s)" % (name, sorted(labels)))
        check(any(n.startswith("timer") for n in labels), "a track for the timer")

        run_slices = [e for e in events if e["ph"] == "X" and e["cat"] == "run"]
        drawn = elements("rect", "run")
        check(len(run_slices) > 0, "the trace has run slices")
        check(len(drawn) == len(run_slices),
              "%d run slices drawn for %d in the trace" % (len(drawn), len(run_slices)))
        check(sorted(int(a["data-task"]) for a in drawn) ==
              sorted(e["args"]["task"] for e in run_slices), "the drawn slices' tasks")
        check(all(float(a["width"]) > 0 for a in drawn), "every slice has a width")

        forks = [e for e in events if e["ph"] == "i" and e["name"] == "fork"]
        drawn_forks = elements("path", "fork")
        check(len(forks) > 0 and len(drawn_forks) == len(forks),
              "%d forks drawn for %d in the trace" % (len(drawn_forks), len(forks)))

        wakes = {(e["args"]["waker"], e["args"]["task"]) for e in events
                 if e["ph"] == "i" and e["name"] == "wake"}
        starts = {e["id"] for e in events if e["ph"] == "s"}
        flows = [e for e in events if e["ph"] == "f" and e["id"] in starts]
        arrows = elements("path", "wake")
        check(len(flows) > 0, "the trace has wake-ups")
        check(len(arrows) == len(flows),
              "%d wake-up arrows drawn for %d in the trace" % (len(arrows), len(flows)))
        check(all((int(a["data-waker"]), int(a["data-task"])) in wakes for a in arrows),
              "each arrow runs from a waker to the task it woke")
        check(all(a.get("marker-end") == "url(#arrowhead)" for a in arrows),
              "each arrow has its head")
        # Hovering shows the slice's task and times: its text is the slice's title.
        titled = [text for t, _, text in found if t == "title" and text.startswith("task ")]
        check(any(" on worker " in t and "from " in t and " to " in t for t in titled),
              "a slice's hover text names its task, worker and times")

        # Zoomed to the first tenth of the run: the axis runs to a tenth of the run's length,
        # and the slices that start later are not drawn.
        length_ms = (max(e["ts"] + e.get("dur", 0) for e in events if "ts" in e) -
                     min(e["ts"] for e in events if "ts" in e)) / 1000
        # (The bound as the page reads it: written with three decimals, it may round up.)
        zoom_end = "%.3f" % (length_ms / 10)
        zoomed, _ = rendered(browser, scratch, page + "#t=0," + zoom_end)
        zoomed_slices = elements("rect", "run", zoomed)
        check(0 < len(zoomed_slices) < len(drawn) or len(drawn) == 1,
              "zoomed in: %d of %d slices drawn" % (len(zoomed_slices), len(drawn)))
        last_tick = max(tick_ms(zoomed))
        check(0 < last_tick <= float(zoom_end) * 1.001 and max(tick_ms(found)) >= length_ms / 2,
              "zoomed in to %s ms, the axis ends at %.3f ms of %.3f"
              % (zoom_end, last_tick, length_ms))

        if screenshot:
            shot = browse(browser, scratch, page, "--screenshot=" + os.path.abspath(screenshot),
                          size="1320,250")
            check(shot.returncode == 0 and os.path.exists(screenshot),
                  "the screenshot: %s" % shot.stderr[-2000:])

        # What is not a trace: a message naming the file, status 1, no page.
        for name, content in (("empty.json", ""), ("list.json", '{"traceEvents": 3}'),
                              ("event.json", '[{"ph": "X", "ts": 1}]')):
            bad = os.path.join(scratch, name)
            with open(bad, "w") as f:
                f.write(content)
            refused = subprocess.run([sys.executable, view, bad], capture_output=True, text=True,
                                     timeout=60)
            check(refused.returncode == 1 and refused.stderr.startswith("trace-view: " + bad + ": ")
                  and not os.path.exists(bad[:-5] + ".html"),
                  "%s: status %d, %r" % (name, refused.returncode, refused.stderr))
        missing = subprocess.run([sys.executable, view, os.path.join(scratch, "none.json")],
                                 capture_output=True, text=True, timeout=60)
        check(missing.returncode == 1 and "cannot read it" in missing.stderr,
              "a missing file: %r" % missing.stderr)
    return report()


def report():
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("trace-view: the page of a budget-4 trace on 4 workers, in Chromium: passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
