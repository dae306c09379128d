"""The tools CI stands on: the stage runner (scripts/stages.py), which must never report a failed
stage as a pass, and the test shards (TREVIX_SHARD), which together must run every test once."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from trevix_modules import not_under_emulation
from trevix_paths import ROOT

STAGES = ROOT / "scripts" / "stages.py"


def run_stages(table: str, tmp_path: Path, jobs: int = 4) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(STAGES), "--jobs", str(jobs), "--logs", str(tmp_path / "logs")],
        input=table,
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=60,
    )


def test_stages_run_in_order_and_the_last_line_counts_every_log(tmp_path):
    table = f"""
# a comment, then the stages
first  | -           | 1 | the first  | sleep 0.3; echo first >> {tmp_path}/order; echo "3 passed, 1 skipped in 0.3s"
second | first      | 1 | after it   | echo second >> {tmp_path}/order; echo "== 2 passed, 1 failed in 1.0s =="; true
third  | -           | 9 | wide       | echo third >> {tmp_path}/order; echo "5 passed in 0.1s"
"""
    done = run_stages(table, tmp_path, jobs=2)
    assert done.returncode == 0, done.stdout + done.stderr
    order = (tmp_path / "order").read_text().split()
    assert order.index("first") < order.index("second")
    assert sorted(order) == ["first", "second", "third"]
    # A failed test in a stage that exited 0 still counts as failed.
    assert done.stdout.rstrip().splitlines()[-1] == "tests: 10 passed, 1 failed, 1 skipped"
    assert (tmp_path / "logs" / "third.log").read_text() == "5 passed in 0.1s\n"


def test_a_failing_stage_fails_the_run_and_ends_the_others(tmp_path):
    pid_file = tmp_path / "slow.pid"
    table = f"""
slow    | -    | 1 | long      | echo $$ > {pid_file}; sleep 30; touch {tmp_path}/slow-finished
broken  | -    | 1 | fails     | sleep 0.5; echo "what went wrong"; exit 3
after   | broken | 1 | needs it | touch {tmp_path}/after-ran
"""
    started = time.monotonic()
    done = run_stages(table, tmp_path)
    assert done.returncode == 1
    assert time.monotonic() - started < 25  # the slow stage was ended, not waited for
    assert "FAILED broken (exit 3)" in done.stdout and "what went wrong" in done.stdout
    assert not (tmp_path / "after-ran").exists() and not (tmp_path / "slow-finished").exists()
    pid = int(pid_file.read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    assert done.stdout.rstrip().splitlines()[-1] == "tests: 0 passed, 1 failed, 0 skipped"


@pytest.mark.parametrize(
    "table, message",
    [
        ("a | - | 1 | no command\n", "expected 'name | after | cores | title | command'"),
        ("a | b | 1 | t | true\n", "a waits for unknown stages: b"),
        ("a | - | 1 | t | true\na | - | 1 | t | true\n", "two stages have the same name"),
        ("a | - | 0 | t | true\n", "cores must be a positive number, not '0'"),
        ("a | - | two | t | true\n", "cores must be a positive number, not 'two'"),
    ],
)
def test_a_bad_table_is_refused_before_anything_runs(tmp_path, table, message):
    done = run_stages(table, tmp_path)
    assert done.returncode != 0
    assert message in done.stderr
    assert not (tmp_path / "logs").exists() or not list((tmp_path / "logs").iterdir())


def test_each_stage_shows_the_cpu_time_of_its_process_tree(tmp_path):
    # The busy loop runs in a grandchild of the stage's process (bash, then python): what the
    # stage waited for counts, and a stage that only sleeps shows next to none.
    burn = tmp_path / "burn.py"
    burn.write_text(
        "import time\nt = time.process_time()\nwhile time.process_time() - t < 0.6:\n    pass\n"
    )
    table = f"""
burner  | - | 1   | burns | {sys.executable} {burn}; true
sleeper | - | 0.5 | waits | sleep 0.6
"""
    done = run_stages(table, tmp_path, jobs=2)
    assert done.returncode == 0, done.stdout + done.stderr
    rows = {
        line.split()[-2].rstrip(":"): line.split()
        for line in done.stdout.splitlines()
        if line.rstrip().endswith(("burns", "waits")) and " ok " in line
    }
    # start, "s", time, "s", CPU time, "s", result, name, title
    assert float(rows["burner"][4]) >= 0.5, done.stdout
    assert float(rows["sleeper"][4]) < 0.3, done.stdout
    assert "s CPU (" in done.stdout.splitlines()[-2]


def collected(shard: str | None) -> subprocess.CompletedProcess[str]:
    env = {k: v for k, v in os.environ.items() if k != "TREVIX_SHARD"}
    if shard is not None:
        env["TREVIX_SHARD"] = shard
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "--collect-only",
            "-q",
            "-p",
            "no:cacheprovider",
            "tests/native/test_texts.py",
            "tests/tools/test_common.py",
        ],
        capture_output=True,
        text=True,
        cwd=ROOT,
        env=env,
        timeout=120,
    )


def test_shards_together_run_every_test_once():
    def ids(result: subprocess.CompletedProcess[str]) -> list[str]:
        assert result.returncode == 0, result.stdout + result.stderr
        return [line for line in result.stdout.splitlines() if "::" in line]

    everything = ids(collected(None))
    shards = [ids(collected(f"{i}/3")) for i in range(3)]
    assert sorted(sum(shards, [])) == sorted(everything)
    assert all(shards) and max(map(len, shards)) - min(map(len, shards)) <= 1


@pytest.mark.parametrize("shard", ["3/3", "1", "a/2", "-1/2", "1/0"])
def test_a_malformed_shard_is_a_usage_error(shard):
    result = collected(shard)
    assert result.returncode == 4
    assert "TREVIX_SHARD must be I/N" in result.stderr + result.stdout


# ---------------------------------------------------------------------------------------------
# The release script: its table of targets, and the refusals that must come before any work.

RELEASE = ROOT / "scripts" / "release.sh"


def release_targets() -> list[list[str]]:
    """The rows of release.sh's TARGETS table: tag, minor, arch, free-threaded, suite."""
    text = RELEASE.read_text()
    table = text[text.index("TARGETS='") + len("TARGETS='") :]
    return [line.split() for line in table[: table.index("'")].splitlines() if line.strip()]


def test_every_released_minor_version_has_its_classifier():
    if sys.version_info >= (3, 11):
        import tomllib
    else:  # pragma: no cover - 3.10
        import tomli as tomllib
    classifiers = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["classifiers"]
    declared = {c.rsplit(" :: ", 1)[1] for c in classifiers if c.count(" :: ") == 2}
    declared = {v for v in declared if v.startswith("3.")}
    assert declared == {row[1] for row in release_targets()}


def without_qemu(tmp_path: Path) -> dict[str, str]:
    """An environment whose PATH has every program of this one but qemu-aarch64-static."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for folder in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            link = bin_dir / name
            if name != "qemu-aarch64-static" and not os.path.lexists(link):
                link.symlink_to(Path(folder, name))
    return {**os.environ, "PATH": str(bin_dir), "TREVIX_CACHE": str(tmp_path / "cache")}


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["test", "cp314-aarch64"],
            "cp314-aarch64 runs under qemu-aarch64-static, which is not installed",
        ),
        ([], "cp311-aarch64 runs under qemu-aarch64-static, which is not installed"),
        (["build", "cp999"], "unknown target cp999 (one of: cp310 "),
    ],
    ids=["test under qemu", "the whole release", "an unknown target"],
)
@not_under_emulation("the release runs on the build machine, whose programs the emulator hides")
def test_the_release_stops_at_once_in_one_line(tmp_path, args, message):
    # Before anything is built or fetched: nothing in the cache, one line on standard error.
    done = subprocess.run(
        ["bash", str(RELEASE), *args],
        capture_output=True,
        text=True,
        env=without_qemu(tmp_path),
        timeout=60,
    )
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr
    assert not (tmp_path / "cache").exists()
