"""Runs the stages of a CI run side by side, as far as their order and the machine allow.

    python3 scripts/stages.py [--jobs N] [--logs DIR] < TABLE

TABLE has one stage a line, fields separated by "|", blank lines and "#" lines ignored:

    name | after | cores | title | command

- name: a short id, also the name of the stage's log (DIR/name.log);
- after: the names of the stages it needs finished first, separated by spaces, or "-";
- cores: about how many cores it keeps busy (at most --jobs, the machine's cores by
  default); stages start while their sum fits in --jobs;
- title: what the stage is, for the summary;
- command: run by bash, in a session of its own, output to its log.

Ready stages start in the order of the table, so the longest chains go first: the first ready
stage starts as soon as a core is free, the others once their cores fit. When a stage
fails, the end of its log is shown, every stage still running is ended (its whole process
group) and the run exits 1. Each finished stage shows its test summary lines; the end shows
every stage's start, time and result, the total and one line with the tests counted in all
the logs.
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


@dataclasses.dataclass
class Stage:
    name: str
    after: list[str]
    cores: int
    title: str
    command: str
    proc: subprocess.Popen[bytes] | None = None
    started: float = 0.0
    ended: float = 0.0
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
        stages.append(
            Stage(name, [] if after == "-" else after.split(), int(cores), title, command)
        )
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


def summary_lines(log: Path) -> list[str]:
    out = []
    for line in log.read_text(errors="replace").splitlines():
        if SUMMARY.match(line) or INTERESTING.match(line):
            line = line.strip("= ").rstrip()
            out.append(line if len(line) <= 150 else line[:147] + "...")
    return out


def stop(running: list[Stage]) -> None:
    for s in running:
        if s.proc is not None and s.proc.poll() is None:
            try:
                os.killpg(s.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + 10
    for s in running:
        if s.proc is None:
            continue
        try:
            s.proc.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(s.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        s.proc.wait()
        s.status = s.status if s.status != "running" else "stopped"


def run(stages: list[Stage], jobs: int, logs: Path) -> int:
    logs.mkdir(parents=True, exist_ok=True)
    t0 = time.monotonic()
    done: set[str] = set()
    running: list[Stage] = []
    failed: Stage | None = None
    last_progress = time.monotonic()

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
        busy = sum(min(s.cores, jobs) for s in running)
        first = True
        for s in stages:
            if s.status != "waiting" or not all(a in done for a in s.after):
                continue
            # The first ready stage takes what cores are free rather than wait for all it
            # would like (the longest chains must not wait behind short stages); the others
            # start where they fit.
            if not (busy + min(s.cores, jobs) <= jobs or (first and busy < jobs)):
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
            running.append(s)
            busy += min(s.cores, jobs)
            print(f"=== {clock(t0)} start {s.name}: {s.title}", flush=True)
        if not running:
            stuck = [s.name for s in stages if s.status == "waiting"]
            print(f"stages.py: these stages can never start: {' '.join(stuck)}", file=sys.stderr)
            return 1
        time.sleep(0.2)
        for s in list(running):
            assert s.proc is not None
            code = s.proc.poll()
            if code is None:
                continue
            s.ended = time.monotonic()
            running.remove(s)
            log = logs / f"{s.name}.log"
            seconds = int(s.ended - s.started)
            if code == 0:
                s.status = "ok"
                done.add(s.name)
                print(f"=== {clock(t0)} done  {s.name} in {seconds} s", flush=True)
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
    print("=== stage times (start, time, result)")
    for s in stages:
        if s.status == "waiting":
            print(f"    {'':>7}  {'':>6}  not run    {s.name}: {s.title}")
            continue
        end = s.ended or time.monotonic()
        print(
            f"    {int(s.started - t0):5d} s  {int(end - s.started):4d} s  {s.status:<9}  {s.name}: {s.title}"
        )
    print(f"    all stages: {total} s with up to {jobs} cores")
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
