#!/usr/bin/env python
"""Speed of the native token manager against its pure-Python twin and against builtins.

    python benchmarks/bench.py            # every case, pyperf's default precision
    python benchmarks/bench.py --fast     # rough figures in two to three minutes
    python benchmarks/bench.py --cases get_token,boundary --table out.md

Each case is measured twice in the same run, once per side, with the same inputs:

* hot paths: ``trevix.auth.core.token_manager`` against ``pure_token_manager`` (the
  idiomatic Python twin in ``twin/`` at the checkout root), both over the same in-memory
  store and registry objects;
* call boundary: native calls against builtin calls doing comparable work (see
  PERFORMANCE.md for why each comparator was chosen);
* file-backed: ``get_token`` over the real ``CredentialStore`` against the same manager
  over a store whose ``load()`` opens and parses the JSON file on every call.

Every statement is unrolled ten times inside the timing loop, so the loop itself costs
well under a nanosecond per call.  pyperf runs every benchmark in fresh worker processes
(``-o FILE.json`` keeps the raw values for ``python -m pyperf compare_to``); the parent
prints the medians, the ratio native/baseline and whether the target is met.
"""

from __future__ import annotations

import atexit
import json
import os
import re
import sys
import tempfile
import threading
import time
import warnings
from collections.abc import Callable, Sequence
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any, NamedTuple

import pyperf

HERE = os.path.dirname(os.path.abspath(__file__))
TWIN = os.path.join(os.path.dirname(HERE), "twin")  # the pure-Python twin, in the checkout
SUPPORT = os.path.join(
    os.path.dirname(HERE), "tests", "support"
)  # the store and registry the tests use
for _path in (HERE, TWIN, SUPPORT):
    if _path not in sys.path:
        sys.path.insert(0, _path)

with warnings.catch_warnings():
    # A module built for another minor version warns on import; irrelevant to the timing.
    warnings.filterwarnings(
        "ignore", message="compile time Python version", category=RuntimeWarning
    )
    from trevix.auth.core import token_manager as native

import pure_token_manager as pure  # noqa: E402
from trevix.auth.store import CredentialStore  # noqa: E402
from trevix_fakes import LeanRegistry, LeanStore  # noqa: E402

UNROLL = 10
ALIAS = "mirel"
SYSTEM_KEY = "mirel-prod"
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJiZW5jaCJ9.c2lnbmF0dXJl"
# Nothing listens on the discard port: a fetch would fail loudly instead of passing unseen.
SYSTEM = {
    "alias": ALIAS,
    "system_key": SYSTEM_KEY,
    "url": "http://127.0.0.1:9",
    "token_endpoint": "/api/auth/token",
}


# ------------------------------------------------------------------------- fixtures


def _instant(delta: timedelta) -> str:
    # the form CredentialStore.save_token writes
    return (datetime.now(timezone.utc) + delta).isoformat()


class RereadingStore(CredentialStore):
    """The credential store without its cache: every ``load()`` reads and parses the file."""

    def load(self) -> dict[str, Any] | None:
        try:
            with open(self.path, encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return None


RECORD = {"jwt": JWT, "expires_at": _instant(timedelta(days=7))}
DOCUMENT = {
    "session_id": "bench-session",
    "session_expires_at": _instant(timedelta(days=30)),
    "tokens": {SYSTEM_KEY: RECORD},
}
# In memory, lean: load() hands out DOCUMENT itself. The benchmarks never fetch, so a save is a
# fault; they take no path that needs a lock file, so base_dir is never created.
STORE = LeanStore(DOCUMENT, Path(tempfile.gettempdir()) / "trevix-bench-no-home", saving=False)
REGISTRY = LeanRegistry(SYSTEM)

_home: tempfile.TemporaryDirectory | None = None


def file_home() -> str:
    """A trevix home holding a session and a valid token, made once per process."""
    global _home
    if _home is None:
        _home = tempfile.TemporaryDirectory(prefix="trevix-bench-")
        atexit.register(_home.cleanup)
        store = CredentialStore(_home.name)
        store.save_session("bench-session", _instant(timedelta(days=30)))
        store.save_token(SYSTEM_KEY, JWT, 7 * 86400)
    return _home.name


# ------------------------------------------------------------------------- cases


class Side(NamedTuple):
    label: str
    stmt: str
    namespace: Callable[[], dict[str, Any]]


class Case(NamedTuple):
    name: str
    group: str
    native: Side
    baseline: Side
    target: str  # "faster:N" (baseline/native >= N) or "within:N" (native/baseline <= N)


def _managers(module: Any) -> dict[str, Any]:
    return {"tm": module.TokenManager(STORE, REGISTRY), "alias": ALIAS, "record": RECORD}


def _native() -> dict[str, Any]:
    return _managers(native)


def _pure() -> dict[str, Any]:
    return _managers(pure)


def _lock_registry() -> dict[str, Any]:
    native._get_thread_lock(SYSTEM_KEY)  # the key is known, as on every call but the first
    return {"_get_thread_lock": native._get_thread_lock, "key": SYSTEM_KEY}


def _builtin_lock_lookup() -> dict[str, Any]:
    return {"mutex": threading.Lock(), "locks": {SYSTEM_KEY: threading.Lock()}, "key": SYSTEM_KEY}


def _refused() -> dict[str, Any]:
    return {"tm": native.TokenManager(STORE, REGISTRY), "bad": None}


def _builtin_refused() -> dict[str, Any]:
    return {"text": "eyJhbGciOiJIUzI1NiJ9", "bad": None}


def _file_native() -> dict[str, Any]:
    return {"tm": native.TokenManager(CredentialStore(file_home()), REGISTRY), "alias": ALIAS}


def _file_rereading() -> dict[str, Any]:
    return {"tm": native.TokenManager(RereadingStore(file_home()), REGISTRY), "alias": ALIAS}


def _file_pure() -> dict[str, Any]:
    return {"tm": pure.TokenManager(CredentialStore(file_home()), REGISTRY), "alias": ALIAS}


def floor_module() -> Any:
    """``benchmarks/floor.c`` built for the running interpreter (once per interpreter and
    source), imported: the C floor of hot ``get_token``'s host work."""
    import hashlib
    import importlib.util
    import shlex
    import subprocess
    import sysconfig

    source = os.path.join(HERE, "floor.c")
    with open(source, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    tag = f"{sys.implementation.cache_tag}-{digest}"
    out_dir = os.path.join(tempfile.gettempdir(), "trevix-bench-floor")
    target = os.path.join(out_dir, f"_floor.{tag}" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(target):
        os.makedirs(out_dir, exist_ok=True)
        cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
        include = sysconfig.get_paths()["include"]
        partial = f"{target}.{os.getpid()}"
        subprocess.run(
            [*cc, "-O2", "-shared", "-fPIC", "-Wall", f"-I{include}", source, "-o", partial],
            check=True,
        )
        os.replace(partial, target)
    spec = importlib.util.spec_from_file_location("_floor", target)
    assert spec and spec.loader
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _floor_over(store: Any) -> dict[str, Any]:
    floor = floor_module().Floor(store, REGISTRY, [SYSTEM_KEY], native.REFRESH_THRESHOLD)
    return {"tm": floor, "alias": ALIAS}


def _floor() -> dict[str, Any]:
    return _floor_over(STORE)


def _file_floor() -> dict[str, Any]:
    return _floor_over(CredentialStore(file_home()))


def _twin_vs_native(name: str, stmt: str, target: str) -> Case:
    return Case(name, "hot", Side("native", stmt, _native), Side("twin", stmt, _pure), target)


REFUSED = "try:\n    {}\nexcept TypeError:\n    pass"


def _public_api_only() -> bool:
    """Whether the measured module is the portable core (no CPython internals), as its build
    recorded it beside the module. (Its imported symbols cannot tell: a guarded build names no
    private function on the versions whose internals are all read in place.)"""
    from trevix import _build_info

    return bool(_build_info.PORTABLE_CORE)


PUBLIC_API_ONLY = _public_api_only()
ON_310 = sys.version_info[:2] == (3, 10)


def _hot_target(on_310: str, elsewhere: str, public: str) -> str:
    """The target of a hot path on this interpreter and build."""
    if PUBLIC_API_ONLY:
        return public
    return on_310 if ON_310 else elsewhere


CASES: list[Case] = [
    _twin_vs_native(
        "get_token", "tm.get_token(alias)", _hot_target("faster:5", "faster:4", "faster:3")
    ),
    _twin_vs_native("token_status", "tm.token_status(record)", "faster:8"),
    _twin_vs_native("_is_valid", "tm._is_valid(record)", "faster:5"),
    _twin_vs_native(
        "check_token", "tm.check_token(alias)", _hot_target("faster:4", "faster:3.5", "")
    ),
    Case(
        "boundary: _get_thread_lock(key)",
        "boundary",
        Side("native", "_get_thread_lock(key)", _lock_registry),
        Side("builtin", "mutex.acquire(); locks.get(key); mutex.release()", _builtin_lock_lookup),
        "within:1.5",
    ),
    Case(
        "boundary: _get_thread_lock(key=key)",
        "boundary",
        Side("native", "_get_thread_lock(key=key)", _lock_registry),
        Side(
            "builtin",
            "mutex.acquire(blocking=True); locks.get(key); mutex.release()",
            _builtin_lock_lookup,
        ),
        "within:1.5",
    ),
    Case(
        "boundary: token_status(None) refused",
        "boundary",
        Side("native", REFUSED.format("tm.token_status(bad)"), _refused),
        Side("builtin", REFUSED.format("text.startswith(bad)"), _builtin_refused),
        "within:1.5",
    ),
    Case(
        "floor: get_token",
        "floor",
        Side("native", "tm.get_token(alias)", _native),
        Side("C floor", "tm.get_token(alias)", _floor),
        "within:1.25",
    ),
    Case(
        "floor: file get_token",
        "floor",
        Side("native+store", "tm.get_token(alias)", _file_native),
        Side("C floor+store", "tm.get_token(alias)", _file_floor),
        "within:1.10",
    ),
    Case(
        "file: get_token, cached load()",
        "file",
        Side("native+store", "tm.get_token(alias)", _file_native),
        Side("native+rereading", "tm.get_token(alias)", _file_rereading),
        "faster:5",
    ),
    Case(
        "file: twin get_token, cached load()",
        "file",
        Side("native+store", "tm.get_token(alias)", _file_native),
        Side("twin+store", "tm.get_token(alias)", _file_pure),
        "",
    ),
]


# ------------------------------------------------------------------------- timing


# CPU time of the calling thread: on a shared machine wall time also counts the slices the
# scheduler gives to other processes (``--wall`` measures wall time instead).
CLOCK = time.thread_time


def make_timer(
    stmt: str, namespace: dict[str, Any], unroll: int = UNROLL
) -> Callable[[int], float]:
    """A pyperf time function running ``stmt`` ``unroll`` times per loop, names as locals."""
    for name in namespace:
        if not name.isidentifier():
            raise ValueError(f"bad name {name!r}")
    body = "".join("        " + line + "\n" for _ in range(unroll) for line in stmt.splitlines())
    source = (
        "def timer(loops):\n"
        + "".join(f"    {name} = _ns[{name!r}]\n" for name in namespace)
        + "    _it = _range(loops)\n"
        + "    _t0 = _clock()\n"
        + "    for _ in _it:\n"
        + body
        + "    return _clock() - _t0\n"
    )
    scope: dict[str, Any] = {"_ns": namespace, "_clock": CLOCK, "_range": range}
    exec(compile(source, f"<bench {stmt!r}>", "exec"), scope)
    return scope["timer"]


def _expect(ok: bool, what: str) -> None:
    if not ok:
        raise SystemExit(f"benchmark fixture check failed: {what}")


def check_fixtures() -> None:
    """Both sides of every hot case agree and take the path that is meant to be timed."""
    for tm in (_native()["tm"], _pure()["tm"]):
        side = type(tm).__module__
        _expect(tm.get_token(ALIAS) == JWT, f"{side}: get_token did not return the stored token")
        _expect(tm.token_status(RECORD) == "valid", f"{side}: the record is not valid")
        _expect(tm._is_valid(RECORD) is True, f"{side}: _is_valid is not True")
        result = tm.check_token(ALIAS)
        _expect(result == {"valid": True, "expires_in": result["expires_in"]}, f"{side}: {result}")
        _expect(result["expires_in"] > 6 * 86400, f"{side}: {result}")
    for make in (_file_native, _file_rereading, _file_pure, _floor, _file_floor):
        _expect(make()["tm"].get_token(ALIAS) == JWT, f"{make.__name__}: not the stored token")
    for make, stmt in (
        (_refused, "tm.token_status(bad)"),
        (_builtin_refused, "text.startswith(bad)"),
    ):
        try:
            eval(stmt, {}, make())
        except TypeError:
            pass
        else:
            _expect(False, f"{stmt} was not refused")
    lock = native._get_thread_lock(SYSTEM_KEY)
    _expect(native._get_thread_lock(key=SYSTEM_KEY) is lock, "_get_thread_lock: not the same lock")


# ------------------------------------------------------------------------- report


def _met(target: str, time_ratio: float) -> str:
    """Whether native/baseline time ``time_ratio`` meets ``target``."""
    if not target:
        return ""
    kind, _, value = target.partition(":")
    limit = float(value)
    ok = 1 / time_ratio >= limit if kind == "faster" else time_ratio <= limit
    return "yes" if ok else "NO"


def _target_text(target: str) -> str:
    if not target:
        return "-"
    kind, _, value = target.partition(":")
    return f">= {value}x faster" if kind == "faster" else f"<= {value}x builtin time"


def _ns(seconds: float) -> str:
    return f"{seconds * 1e9:.0f} ns" if seconds < 1e-5 else f"{seconds * 1e6:.1f} us"


def _ratio(time_ratio: float, target: str) -> str:
    # speed-up for "faster" targets, time ratio for "within" targets
    if target.startswith("within"):
        return f"{time_ratio:.2f}x time"
    return f"{1 / time_ratio:.2f}x faster"


def table(results: Sequence[Sequence[Any]]) -> str:
    """Markdown table: pyperf medians, the ratio of medians and the paired ratio."""
    head = (
        "| case | native | baseline | baseline is | ratio of medians | paired ratio | target | met |\n"
        "|---|---:|---:|---|---:|---:|---|---|\n"
    )
    rows = []
    for case, nat, base, paired in results:
        n, b = nat.median(), base.median()
        judged = paired if paired is not None else n / b
        rows.append(
            f"| {case.name} | {_ns(n)} | {_ns(b)} | {case.baseline.label} "
            f"| {_ratio(n / b, case.target)} "
            f"| {_ratio(paired, case.target) if paired is not None else '-'} "
            f"| {_target_text(case.target)} | {_met(case.target, judged)} |"
        )
    return head + "\n".join(rows) + "\n"


def paired_ratios(case: Case, rounds: int, chunk: float = 0.004) -> list[float]:
    """Median of native/baseline time ratios measured back to back, in alternating order.

    On a shared machine the load changes within seconds; pyperf measures one side after
    the other, so its ratio of medians can drift with the load.  Here each round times
    both sides within a few milliseconds, so both see the same load.
    """
    timers = [make_timer(s.stmt, s.namespace()) for s in (case.native, case.baseline)]
    loops = []
    for timer in timers:
        n = 1
        while timer(n) < chunk / 4:
            n *= 2
        loops.append(max(1, int(n * chunk / max(timer(n), 1e-9))))
    ratios = []
    for i in range(rounds):
        order = (0, 1) if i % 2 == 0 else (1, 0)
        per_call = [0.0, 0.0]
        for side in order:
            per_call[side] = timers[side](loops[side]) / loops[side]
        ratios.append(per_call[0] / per_call[1])
    return ratios


def native_build() -> str:
    """Identifies the native module measured: its file's digest and modification time."""
    import hashlib

    path = native.__file__
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    stamp = datetime.fromtimestamp(os.stat(path).st_mtime).strftime("%Y-%m-%d %H:%M")
    return f"{os.path.basename(path)} sha256 {digest}, built {stamp}"


def header() -> str:
    import platform

    from machine import cpu_model

    cpu = cpu_model()
    return (
        f"Python {platform.python_version()} ({platform.python_implementation()}), "
        f"{cpu}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}; "
        f"{native_build()}; "
        f"{'public C API only' if PUBLIC_API_ONLY else 'guarded build (internals of this version)'}; "
        f"clock: {'wall' if CLOCK is time.perf_counter else 'thread CPU time'}; "
        "medians of pyperf runs, time per call; paired ratio: median of back-to-back\n"
        "native/baseline measurements, the figure the targets are judged on\n"
    )


# ------------------------------------------------------------------------- main


def paired_in_workers(case: Case, rounds: int, processes: int, wall: bool) -> float:
    """The paired ratio over fresh processes (as pyperf uses), one after the other."""
    import subprocess

    ratios: list[float] = []
    per_process = max(1, rounds // processes)
    for _ in range(processes):
        cmd = [
            sys.executable,
            os.path.abspath(__file__),
            "--paired-worker",
            case.name,
            str(per_process),
        ]
        if wall:
            cmd.append("--wall")
        out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
        ratios.extend(json.loads(out))
    ratios.sort()
    return ratios[len(ratios) // 2]


def paired_worker(argv: list[str]) -> None:
    global CLOCK
    name, rounds = argv[0], int(argv[1])
    if "--wall" in argv:
        CLOCK = time.perf_counter
    case = next(c for c in CASES if c.name == name)
    print(json.dumps(paired_ratios(case, rounds)))


def count_worker(argv: list[str]) -> None:
    """Runs ``calls`` calls of one side, to be counted by callgrind from outside."""
    case = next(c for c in CASES if c.name == argv[0])
    side = case.native if argv[1] == "native" else case.baseline
    timer = make_timer(side.stmt, side.namespace())
    timer(20)  # the same warm-up for every count, so that it cancels out
    timer(int(argv[2]) // UNROLL)


def instructions(cases: list[Case], calls: int = 20_000) -> str:
    """Instructions per call under callgrind: deterministic, unlike time on a shared machine.

    Each side runs twice, with ``calls`` calls and with none; the difference divided by
    ``calls`` leaves the calls alone (start-up, imports and fixtures cancel out).
    """
    from concurrent.futures import ThreadPoolExecutor

    from machine import instructions as counted

    def collected(case: Case, side: str, n: int) -> int:
        argv = [os.path.abspath(__file__), "--count-worker", case.name, side, str(n)]
        return counted(argv, f"{case.name} [{side}]")

    jobs = [
        (case, side, n) for case in cases for side in ("native", "baseline") for n in (0, calls)
    ]
    # At most four at once: the machine is shared.
    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        counts = dict(zip(jobs, pool.map(lambda job: collected(*job), jobs)))
    lines = [
        "| case | native instr/call | baseline instr/call | baseline is | native/baseline |",
        "|---|---:|---:|---|---:|",
    ]
    for case in cases:
        n = (counts[(case, "native", calls)] - counts[(case, "native", 0)]) / calls
        b = (counts[(case, "baseline", calls)] - counts[(case, "baseline", 0)]) / calls
        lines.append(f"| {case.name} | {n:,.0f} | {b:,.0f} | {case.baseline.label} | {n / b:.2f} |")
    return "\n".join(lines) + "\n"


def _forward(cmd: list[str], args: Any) -> None:
    if args.cases:
        cmd.extend(("--cases", args.cases))
    if args.wall:
        cmd.append("--wall")


def main() -> None:
    runner = pyperf.Runner(add_cmdline_args=_forward)
    runner.argparser.add_argument(
        "--cases",
        default="",
        help="comma-separated parts of case names to run (default: every case)",
    )
    runner.argparser.add_argument(
        "--table", metavar="FILE", help="also write the table (Markdown) to FILE"
    )
    runner.argparser.add_argument(
        "--paired-rounds",
        type=int,
        default=None,
        help="rounds of the paired measurement after the pyperf runs (default 300, 100 with"
        " --fast; 0 skips it)",
    )
    runner.argparser.add_argument(
        "--instructions",
        action="store_true",
        help="count instructions per call under valgrind's callgrind instead of timing",
    )
    runner.argparser.add_argument(
        "--wall",
        action="store_true",
        help="time with the wall clock instead of the thread's CPU time",
    )
    args = runner.parse_args()
    global CLOCK
    if args.wall:
        CLOCK = time.perf_counter
    wanted = [w.strip() for w in args.cases.split(",") if w.strip()]
    cases = [c for c in CASES if not wanted or any(w in c.name or w == c.group for w in wanted)]
    if not cases:
        runner.argparser.error(f"no case matches {args.cases!r}")

    check_fixtures()
    build = native_build()
    if args.instructions:
        import platform

        text = (
            f"Python {platform.python_version()}, {build}; instructions per call (callgrind)\n\n"
            + instructions(cases)
        )
        if native_build() != build:
            text += "\nWARNING: the native module was rebuilt during the run; the figures mix two builds.\n"
        print(text)
        if args.table:
            with open(args.table, "w", encoding="utf-8") as f:
                f.write(text)
        return
    results = []
    done: dict[tuple, Any] = {}  # a side shared by two cases is measured once
    for case in cases:
        measured = []
        for side in (case.native, case.baseline):
            key = (side.stmt, side.namespace)
            if key not in done:
                name = re.sub(r"\s+", " ", f"{case.name} [{side.label}]")
                timer = make_timer(side.stmt, side.namespace())
                done[key] = runner.bench_time_func(name, timer, inner_loops=UNROLL)
            measured.append(done[key])
        if not args.worker and all(measured):
            results.append([case, measured[0], measured[1], None])

    if args.worker or not results:
        return
    rounds = args.paired_rounds
    if rounds is None:
        rounds = 100 if args.fast else 300
    if rounds > 0:
        processes = 2 if args.fast else 4
        print(
            f"\npaired measurement: {rounds} rounds per case in {processes} processes", flush=True
        )
        for row in results:
            row[3] = paired_in_workers(row[0], rounds, processes, args.wall)
    text = header() + "\n" + table(results)
    if native_build() != build:
        text += (
            "\nWARNING: the native module was rebuilt during the run; the figures mix two builds.\n"
        )
    print()
    print(text)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--paired-worker"]:
        paired_worker(sys.argv[2:])
    elif sys.argv[1:2] == ["--count-worker"]:
        count_worker(sys.argv[2:])
    else:
        main()
