"""trevix demo: it passes on a healthy token manager, and notices one that fetches twice."""

from __future__ import annotations

import io
import os
import re
import signal
import subprocess
import sys
import threading
import time

import psutil
import pytest

import texts
from trevix import demo
from trevix._demo.table import columns
from trevix.cli import main
from trevix_paths import ROOT

PROPERTIES = 7  # as many as the demo prints


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.fixture
def home_dir(tmp_path, monkeypatch):
    """Where the demo makes its temporary home."""
    made = tmp_path / "demo-home"
    monkeypatch.setattr(
        demo.tempfile, "mkdtemp", lambda prefix="": (made.mkdir(mode=0o700), str(made))[1]
    )
    return made


def table_rows(text: str) -> dict[str, list[str]]:
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("SYSTEM"))
    rows = {}
    for line in lines[start + 1 :]:
        if not line.strip():
            break
        cells = line.split()
        rows[cells[0]] = cells
    return rows


def test_demo_holds_and_reports(home_dir):
    out, err = io.StringIO(), io.StringIO()
    assert demo.run_demo(threads=6, processes=2, latency=0.05, out=out, err=err) == 0, (
        out.getvalue()
    )
    text = out.getvalue()
    assert f"All {PROPERTIES} properties held." in text
    assert "FAIL" not in text
    rows = table_rows(text)
    calls = 6 * demo.ROUNDS * 3  # threads x rounds x processes (2 workers and the demo itself)
    for alias in demo.REACHABLE:
        # SYSTEM CALLS FETCHED CACHE-HITS ONE-JWT ...
        assert rows[alias][:5] == [alias, str(calls), "1", str(calls - 1), "yes"], rows[alias]
        assert rows[alias][-1] == "ok"
    down = next(line for line in text.splitlines() if line.startswith(demo.DOWN + " "))
    assert down.endswith(texts.refresh_failed(texts.fetch_failed(demo.DOWN, 503)))
    # The count is a result: on standard output. Not a terminal: no progress at all.
    assert err.getvalue() == ""
    total = calls * len(demo.REACHABLE)
    assert (
        f"\nget_token: {total}/{total} calls answered, 3 token requests reached the server  ["
        in text
    )
    # The temporary home is gone afterwards.
    assert not home_dir.exists()
    # Read on an ordinary terminal: nothing wraps; the system that fails is introduced before
    # it does, and the end says what to do next.
    assert max(columns(line) for line in text.splitlines()) <= 100
    assert text.index(f"{demo.DOWN} is down on purpose") < text.index("SYSTEM")
    assert text.rstrip().splitlines()[-2].startswith("Next: ")


def test_the_readme_lists_the_properties_the_demo_checks():
    readme = (ROOT / "README.md").read_text("utf-8")
    section = readme.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    listed = re.findall(r"^\d+\. ", section, re.M)
    assert len(listed) == PROPERTIES


def test_demo_progress_is_live_on_a_terminal(home_dir):
    out, err = io.StringIO(), Terminal()
    assert (
        demo.run_demo(threads=2, processes=1, latency=0.3, keep_home=True, out=out, err=err) == 0
    ), out.getvalue()
    progress = err.getvalue()
    # live on standard error, and cleared at the end: the count itself is on standard output
    assert progress.startswith("\r") and progress.endswith("\r\x1b[K")
    assert "\n" not in progress
    assert (
        "\nget_token: 24/24 calls answered, 3 token requests reached the server" in out.getvalue()
    )
    assert home_dir.exists()


def test_demo_fails_when_fetches_are_not_serialised(home_dir, monkeypatch, tm_mod):
    # Take both lock layers away inside the demo's own process: its threads now race
    # each other to the token endpoint, and the demo must say so and exit 1.
    monkeypatch.setattr(tm_mod, "_FCNTL_AVAILABLE", False)
    monkeypatch.setattr(tm_mod, "_get_thread_lock", lambda key: threading.Lock())
    out = io.StringIO()
    assert demo.run_demo(threads=8, processes=1, latency=0.3, out=out, err=io.StringIO()) == 1
    text = out.getvalue()
    assert "FAIL  each system was fetched" in text
    assert "properties did not hold." in text


def _die(*args: object) -> None:
    os._exit(3)


def test_demo_reports_a_worker_that_dies(home_dir, monkeypatch):
    # A worker process that ends before the start must not leave the demo waiting.
    monkeypatch.setattr(demo, "_process_main", _die)
    out = io.StringIO()
    assert demo.run_demo(threads=2, processes=2, latency=0, out=out, err=io.StringIO()) == 1
    text = " ".join(out.getvalue().split())  # as read, whatever the lines' width
    assert "the worker processes did not all get ready" in text
    assert "2 worker process(es) gave no result" in text


def test_demo_command(home_dir, capsys):
    assert main(["demo", "--threads", "2", "--processes", "1", "--latency", "0"]) == 0
    out = capsys.readouterr().out
    assert f"All {PROPERTIES} properties held." in out
    # what ran: one worker process besides the demo's own
    assert "  1 worker process and the demo's own, 2 threads each, ask for the tokens" in out
    assert "from 1 worker process and the demo's own, 2 threads each" in " ".join(out.split())


@pytest.mark.parametrize("args", [["--threads", "0"], ["--processes", "-1"], ["--latency", "x"]])
def test_demo_usage_errors(args):
    with pytest.raises(SystemExit) as exc:
        main(["demo", *args])
    assert exc.value.code == 2


def test_the_quick_start_command(tmp_path):
    # Exactly what the README tells a new user to run, with no arguments, in a fresh process.
    env = {k: v for k, v in os.environ.items() if not k.startswith("TREVIX_")}
    env["HOME"] = str(tmp_path)  # a user who has never used trevix
    proc = subprocess.run(
        [sys.executable, "-m", "trevix", "demo"],
        capture_output=True,
        text=True,
        env=env,
        timeout=110,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert f"All {PROPERTIES} properties held." in proc.stdout
    # results on standard output (`trevix demo > out.txt` keeps them), nothing else on
    # standard error when it is not a terminal (no live progress line then)
    key = re.search(
        r"^get_token: (\d+)/\1 calls answered, 3 token requests reached the server",
        proc.stdout,
        re.M,
    )
    assert key is not None, proc.stdout
    assert proc.stderr == ""
    assert not (tmp_path / ".trevix").exists()


# Every Python process of the tree reports each fork() it makes: the host's audit event, from a
# sitecustomize on PYTHONPATH, to a file named by the environment.
FORK_AUDIT = """
import os, sys, traceback
def _audit(event, args, log=os.environ["TREVIX_FORK_LOG"]):
    if event in ("os.fork", "os.forkpty"):
        with open(log, "a") as f:
            f.write(f"FORK {event} in {os.getpid()}:\\n" + "".join(traceback.format_stack()) + "\\n")
sys.addaudithook(_audit)
"""

FORKS_ONCE = "import os\npid = os.fork()\nif pid == 0: os._exit(0)\nos.waitpid(pid, 0)"


@pytest.mark.parametrize(
    ("args", "forks"),
    [
        # The demo runs every layer: threads, worker processes, the CLI, logins and refreshes.
        (["-m", "trevix", "demo", "--threads", "4", "--processes", "2", "--latency", "0.05"], 0),
        (["-c", FORKS_ONCE], 1),  # the audit itself sees a fork
    ],
    ids=["the demo", "a plain fork"],
)
def test_nothing_of_the_package_forks(tmp_path, args, forks):
    # fork() in a process with threads may deadlock the child (3.12 and later warn of it): the
    # package starts processes by spawn and exec only, in its worker processes as well.
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(FORK_AUDIT)
    log = tmp_path / "forks.log"
    log.touch()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TREVIX_")}
    env.update(HOME=str(tmp_path), PYTHONPATH=str(site), TREVIX_FORK_LOG=str(log))
    proc = subprocess.run(
        [sys.executable, *args], capture_output=True, text=True, env=env, timeout=110
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    reports = log.read_text()
    assert sum(line.startswith("FORK ") for line in reports.splitlines()) == forks, reports


def _group(pgid: int) -> list[psutil.Process]:
    members = []
    for proc in psutil.process_iter():
        try:
            if os.getpgid(proc.pid) == pgid:
                members.append(proc)
        except (ProcessLookupError, psutil.Error):
            pass
    return members


# Moments after the demo announced itself: its worker processes starting, the callers
# asking, the checks running (with a one-second endpoint latency each phase lasts).
@pytest.mark.parametrize("moment", [0.0, 0.3, 0.6, 1.2, 2.5])
def test_ctrl_c_stops_the_demo_and_everything_it_started(tmp_path, moment):
    temp = tmp_path / "temp"
    temp.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TREVIX_")}
    env.update(TMPDIR=str(temp), HOME=str(tmp_path))
    proc = subprocess.Popen(
        [sys.executable, "-m", "trevix", "demo", "--latency", "1"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        start_new_session=True,  # its own process group, as a terminal gives it
    )
    try:
        assert proc.stdout is not None
        assert proc.stdout.readline().startswith("trevix demo: ")
        time.sleep(moment)
        os.killpg(proc.pid, signal.SIGINT)  # what Ctrl-C does
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    assert proc.returncode == 130, (out, err)
    # progress only on a terminal: on a pipe, standard error says only that it was interrupted
    assert err == "trevix: interrupted\n", err
    assert "Traceback" not in out + err
    assert os.listdir(temp) == []  # the temporary home is gone
    deadline = time.monotonic() + 30
    while _group(proc.pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert _group(proc.pid) == []
