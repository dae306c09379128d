"""Runs the stages of a CI run side by side, as far as their order and the machine allow.

    python3 scripts/stages.py [--jobs N] [--logs DIR] < TABLE

TABLE has one stage a line, fields separated by "|", blank lines and "#" lines ignored:

    name | after | cores | title | command

- name: a short id, also the name of the stage's log (DIR/name.log);
- after: the names of the stages it needs finished first, separated by spaces, or "-";
- cores: about how many cores it keeps busy (at most --jobs, the machine's cores by
  default; a fraction such as 0.5 for a stage that mostly waits); stages start while their sum
  fits in --jobs;
- title: what the stage is, for the summary;
- command: run by bash, in a session of its own, output to its log.

Ready stages start in the order of the table, so the longest chains go first: the first ready
stage starts as soon as a core is free, the others once their cores fit. Declared cores are a
guess: a stage that waits on timeouts, servers or children keeps fewer busy than it says. So
when the cores this process may run on have stayed idle for a while (most of a core, or of what
the stage declares if less, over the last IDLE_WINDOW seconds, measured in /proc/stat), the
first ready stage starts beside the others even though the declared sum is full, up to three
times --jobs; a machine of few cores is kept busy, and one already busy (with our stages or
anyone else's) is not loaded further. When a stage fails, the end of its log is shown, every
stage still running is ended (its whole process group) and the run
exits 1. Each finished stage shows its test summary lines; the end shows
every stage's start, time, CPU time (user + system of its whole process tree, as the kernel
counts it for the processes that were waited for) and result, the total and one line with the
tests counted in all the logs.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

SUMMARY = re.compile(
    r"^(=+ )?(\d+ (passed|failed|skipped|errors?|deselected|xfailed|xpassed|warnings?)"
    r"(, \d+ \w+)*)( in [\d.]+s.*)?( =+)?$"
)
COUNT = re.compile(r"(\d+) (passed|failed|skipped|errors?)\b")
INTERESTING = re.compile(
    r"^(    demo:|    imported|    compiled with|=== (built|TSan reports|no sanitizer)|portable build"
    r"|GIL still|shellcheck:)"
)
PROGRESS_EVERY = 120.0
# How long the cores must have been idle before a stage starts beyond the declared cores, and
# how long after any start (a stage's first seconds are often idle: unpacking, resolving).
IDLE_WINDOW = 15.0


@dataclasses.dataclass
class Stage:
    name: str
    after: list[str]
    cores: float
    title: str
    command: str
    proc: subprocess.Popen[bytes] | None = None
    started: float = 0.0
    ended: float = 0.0
    cpu: float = 0.0
    status: str = "waiting"


def parse(text: str) -> list[Stage]:
    stages: list[Stage] = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        fields = [f.strip() for f in line.split("|", 4)]
        if len(fields) != 5 or not all(fields):
            sys.exit(f"stages.py: line {number}: expected 'name | after | cores | title | command'")
        name, after, cores, title, command = fields
        try:
            declared = float(cores)
        except ValueError:
            declared = 0.0
        if not declared > 0:
            sys.exit(f"stages.py: line {number}: cores must be a positive number, not {cores!r}")
        stages.append(Stage(name, [] if after == "-" else after.split(), declared, title, command))
    names = {s.name for s in stages}
    if len(names) != len(stages):
        sys.exit("stages.py: two stages have the same name")
    for s in stages:
        unknown = [a for a in s.after if a not in names]
        if unknown:
            sys.exit(f"stages.py: {s.name} waits for unknown stages: {' '.join(unknown)}")
    return stages


def clock(t0: float) -> str:
    m, s = divmod(int(time.monotonic() - t0), 60)
    return f"{m:3d}:{s:02d}"


class IdleMeter:
    """The idle time of the cores this process may run on, from /proc/stat (Linux)."""

    def __init__(self) -> None:
        self.cpus = {f"cpu{n}" for n in os.sched_getaffinity(0)}
        self.samples: list[tuple[float, float]] = []  # (monotonic time, idle core-seconds)

    def _idle(self) -> float | None:
        try:
            lines = Path("/proc/stat").read_text().splitlines()
        except OSError:
            return None
        ticks = os.sysconf("SC_CLK_TCK")
        total = 0
        for line in lines:
            fields = line.split()
            if fields and fields[0] in self.cpus:
                total += int(fields[4]) + int(fields[5])  # idle + iowait
        return total / ticks

    def sample(self) -> None:
        idle = self._idle()
        if idle is None:
            return
        now = time.monotonic()
        self.samples.append((now, idle))
        while len(self.samples) > 2 and self.samples[1][0] <= now - IDLE_WINDOW:
            self.samples.pop(0)

    def idle_cores(self) -> float:
        """Cores idle on average over the last IDLE_WINDOW seconds (0 until that much is known)."""
        if len(self.samples) < 2 or self.samples[-1][0] - self.samples[0][0] < IDLE_WINDOW * 0.9:
            return 0.0
        (t0, i0), (t1, i1) = self.samples[0], self.samples[-1]
        return (i1 - i0) / (t1 - t0)


def summary_lines(log: Path) -> list[str]:
    out = []
    for line in log.read_text(errors="replace").splitlines():
        if SUMMARY.match(line) or INTERESTING.match(line):
            line = line.strip("= ").rstrip()
            out.append(line if len(line) <= 150 else line[:147] + "...")
    return out


def reap(s: Stage) -> int | None:
    """The stage's exit code once it has ended (its CPU time recorded), else None."""
    assert s.proc is not None
    if s.proc.returncode is not None:
        return s.proc.returncode
    try:
        pid, status, usage = os.wait4(s.proc.pid, os.WNOHANG)
    except ChildProcessError:
        return s.proc.poll()
    if pid == 0:
        return None
    s.cpu = usage.ru_utime + usage.ru_stime
    s.proc.returncode = os.waitstatus_to_exitcode(status)
    return s.proc.returncode


def stop(running: list[Stage]) -> None:
    for s in running:
        if s.proc is not None and reap(s) is None:
            try:
                os.killpg(s.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + 10
    for s in running:
        if s.proc is None:
            continue
        while reap(s) is None and time.monotonic() < deadline:
            time.sleep(0.1)
        try:
            os.killpg(s.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        while reap(s) is None:
            time.sleep(0.05)
        s.status = s.status if s.status != "running" else "stopped"


def run(stages: list[Stage], jobs: int, logs: Path) -> int:
    logs.mkdir(parents=True, exist_ok=True)
    t0 = time.monotonic()
    done: set[str] = set()
    running: list[Stage] = []
    failed: Stage | None = None
    last_progress = time.monotonic()
    meter = IdleMeter()
    last_start = 0.0

    def interrupted(signum: int, _frame: object) -> None:
        print(f"=== stopped by signal {signum}", flush=True)
        stop(running)
        sys.exit(128 + signum)

    # A handler of our own (not an inherited "ignored") goes back to the default in each stage
    # at exec, so the tests that interrupt their own children get Ctrl-C delivered.
    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGQUIT, interrupted)

    while failed is None and (running or any(s.status == "waiting" for s in stages)):
        meter.sample()
        busy = sum(min(s.cores, jobs) for s in running)
        first = True
        for s in stages:
            if s.status != "waiting" or not all(a in done for a in s.after):
                continue
            # The first ready stage takes what cores are free rather than wait for all it
            # would like (the longest chains must not wait behind short stages), or cores
            # that the running stages leave idle; the others start where they fit.
            fits = busy + min(s.cores, jobs) <= jobs or (first and busy < jobs)
            beside = False
            if not fits and first and busy < 3 * jobs:
                quiet = time.monotonic() - last_start >= IDLE_WINDOW
                fits = beside = quiet and meter.idle_cores() >= 0.8 * min(s.cores, jobs, 1.0)
            if not fits:
                first = False
                continue
            with (logs / f"{s.name}.log").open("wb") as log_file:
                s.proc = subprocess.Popen(
                    ["bash", "-c", s.command],
                    stdin=subprocess.DEVNULL,
                    stdout=log_file,
                    stderr=subprocess.STDOUT,
                    start_new_session=True,
                )
            s.started, s.status = time.monotonic(), "running"
            last_start = s.started
            running.append(s)
            busy += min(s.cores, jobs)
            note = (
                f" (beside the declared {jobs} cores: {meter.idle_cores():.1f} idle)"
                if beside
                else ""
            )
            print(f"=== {clock(t0)} start {s.name}: {s.title}{note}", flush=True)
        if not running:
            stuck = [s.name for s in stages if s.status == "waiting"]
            print(f"stages.py: these stages can never start: {' '.join(stuck)}", file=sys.stderr)
            return 1
        time.sleep(0.2)
        for s in list(running):
            assert s.proc is not None
            code = reap(s)
            if code is None:
                continue
            s.ended = time.monotonic()
            running.remove(s)
            log = logs / f"{s.name}.log"
            seconds = int(s.ended - s.started)
            if code == 0:
                s.status = "ok"
                done.add(s.name)
                print(
                    f"=== {clock(t0)} done  {s.name} in {seconds} s ({s.cpu:.0f} s CPU)",
                    flush=True,
                )
                for line in summary_lines(log):
                    print(f"      {line}")
            else:
                s.status = f"failed ({code})"
                failed = s
                print(
                    f"=== {clock(t0)} FAILED {s.name} (exit {code}) after {seconds} s", flush=True
                )
                print(f"--- last lines of {log}:")
                lines = log.read_text(errors="replace").splitlines()
                print("\n".join(lines[-120:]), flush=True)
                break
        if failed is None and running and time.monotonic() - last_progress >= PROGRESS_EVERY:
            last_progress = time.monotonic()
            now = time.monotonic()
            print(
                f"    {clock(t0)} running: "
                + ", ".join(f"{s.name} ({int(now - s.started)} s)" for s in running),
                flush=True,
            )
    if failed is not None:
        stop(running)

    total = int(time.monotonic() - t0)
    print("=== stage times (start, time, CPU time, result)")
    for s in stages:
        if s.status == "waiting":
            print(f"    {'':>7}  {'':>6}  {'':>6}  not run    {s.name}: {s.title}")
            continue
        end = s.ended or time.monotonic()
        print(
            f"    {int(s.started - t0):5d} s  {int(end - s.started):4d} s  {s.cpu:4.0f} s"
            f"  {s.status:<9}  {s.name}: {s.title}"
        )
    cpu = sum(s.cpu for s in stages)
    print(
        f"    all stages: {total} s with up to {jobs} cores; {cpu:.0f} s CPU"
        f" ({cpu / max(total, 1):.1f} cores busy on average)"
    )
    counts = {"passed": 0, "failed": 0, "skipped": 0, "errors": 0}
    for s in stages:
        log = logs / f"{s.name}.log"
        if s.status == "waiting" or not log.exists():
            continue
        for line in filter(SUMMARY.match, summary_lines(log)):
            for n, word in COUNT.findall(line):
                counts["errors" if word.startswith("error") else word] += int(n)
    failures = counts["failed"] + counts["errors"] + (1 if failed else 0)
    print(f"tests: {counts['passed']} passed, {failures} failed, {counts['skipped']} skipped")
    return 1 if failed else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--logs", type=Path, default=Path("build/ci-logs"))
    args = parser.parse_args()
    return run(parse(sys.stdin.read()), max(1, args.jobs), args.logs)


if __name__ == "__main__":
    sys.exit(main())
