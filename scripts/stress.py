#!/usr/bin/env python3
"""Bounded stress run of the token manager: processes x threads x systems against a token
endpoint that is slow, fails a share of its requests and drops connections, with tokens that
expire during the run, while processes holding a system's lock file are killed with SIGKILL.

    python scripts/stress.py                 # defaults: about 20 s
    python scripts/stress.py --duration 6 --processes 3 --threads 4 --systems 3 --kills 2 --json

Any Python 3 runs it, from any directory: an interpreter that has trevix installed runs the
stress test on that installation; one that has not re-runs the script under this checkout,
built into .venv-scripts-<major.minor> under the checkout by scripts/checkout-python.sh.

Checks, each a line of the summary (exit status 1 when one fails):
- no deadlock: every worker finishes by the deadline (at most 60 s in all);
- nothing lost: every token the endpoint issued reached a caller, no caller got a token the
  endpoint did not issue for that system, and the credentials file ends with the last token
  issued for each system and the login session intact;
- no expired token was handed out;
- at most one request per system per expiry window, across all processes: two requests for
  one system never overlap, and after a successful fetch the next request for that system
  comes only once the token has entered its refresh window;
- killed lock holders block nobody: after each kill the system is fetched again;
- every lock is free at the end: thread locks and the registry mutex in each worker, the
  lock files (and the store's own lock file) afterwards, no lock file left open.
"""

from __future__ import annotations

import argparse
import faulthandler
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

HARD_LIMIT = 60.0  # seconds, the whole run
SESSION_ID = "stress-session-0123456789"
ROOT = Path(__file__).resolve().parents[1]  # the checkout
sys.path.insert(0, str(ROOT / "tests" / "support"))  # the token server the tests use too
from trevix_fakes import Recorded, Reply, TokenServer  # noqa: E402

REEXEC_MARK = "TREVIX_STRESS_CHECKOUT_PYTHON"


def ensure_trevix() -> None:
    """Re-run this script under the checkout's own build when this interpreter has no trevix."""
    import importlib.util

    try:
        if importlib.util.find_spec("trevix.auth.core.token_manager") is not None:
            return
    except ImportError:
        pass
    if os.environ.get(REEXEC_MARK):
        sys.exit(f"stress.py: {sys.executable} cannot import trevix.auth.core.token_manager")
    build = subprocess.run(
        ["bash", str(ROOT / "scripts" / "checkout-python.sh")], stdout=subprocess.PIPE, text=True
    )
    if build.returncode != 0:
        sys.exit("stress.py: building this checkout failed (scripts/checkout-python.sh)")
    python = build.stdout.strip()
    print(
        f"stress.py: {sys.executable} has no trevix; running under {python}",
        file=sys.stderr,
        flush=True,
    )
    os.execve(
        python,
        [python, str(Path(__file__).resolve()), *sys.argv[1:]],
        dict(os.environ, **{REEXEC_MARK: "1"}),
    )


# ---------------------------------------------------------------------------
# The token endpoint
# ---------------------------------------------------------------------------


class Endpoint:
    """Every system's token endpoint, played by the tests' token server on 127.0.0.1.

    Each request waits a random latency, then is answered 200 with a new JWT, answered with
    an error status, answered 200 with a body that is not JSON, or dropped without an
    answer. The server records every request with its arrival and completion times.

    The port is on the loopback that every process of the machine shares, and a port the
    kernel handed out may have been another server's a moment before: a process outside the
    run (a client whose own server has gone, a test of another checkout) can reach it. Each
    request is therefore traced to the process holding its client socket, and one from a
    process that is not in `pids` (the run's workers and victims) is answered 421 and kept out
    of the run's accounting: it was not sent by a token manager under test.
    """

    def __init__(
        self,
        systems: dict[str, dict],
        ttl: int,
        latency: tuple[float, float],
        fail: float,
        drop: float,
        garbage: float,
        seed: int,
    ) -> None:
        self.systems = systems  # path -> {"key", "expires_in"}
        self.ttl = ttl
        self.latency = latency
        self.fail, self.drop, self.garbage = fail, drop, garbage
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.serial = 0
        self.pids: set[int] = set()  # the run's own processes, added as they are started
        self.server = TokenServer(default=self.answer, poll_interval=0.05)
        self.url = self.server.url

    def answer(self, request: Recorded, n: int) -> Reply:
        system = self.systems.get(request.path)
        # The client waits for this reply, so its socket is still open and can be traced.
        pid = socket_pid(request.client, self.server.port, set(self.pids))
        if pid is not None and pid not in self.pids:
            tag = {"key": None, "kind": "stranger", "jwt": None}
            tag["wrong"] = self.describe(request, pid)
            return Reply(status=421, raw=b'{"error": "not this run\'s endpoint"}', tag=tag)
        with self.lock:
            self.serial += 1
            serial = self.serial
            roll = self.rng.random()
            delay = self.rng.uniform(*self.latency)
            status = self.rng.choice([500, 502, 503, 429, 401])
        session = request.body.get("session_id") if isinstance(request.body, dict) else None
        if system is None or session != SESSION_ID:
            kind = "bad_request"
        elif roll < self.drop:
            kind = "drop"
        elif roll < self.drop + self.fail:
            kind = "error"
        elif roll < self.drop + self.fail + self.garbage:
            kind = "garbage"
        else:
            kind = "ok"
        tag = {"key": system and system["key"], "kind": kind, "jwt": None}
        if kind == "bad_request":
            tag["wrong"] = self.describe(request, pid)
        if kind == "drop":
            return Reply(drop=True, delay=delay, tag=tag)
        if kind == "ok":
            # The request's arrival in milliseconds, as the server recorded it.
            tag["jwt"] = jwt = f"{system['key']}.{serial}.{int(request.arrival * 1000)}"
            return Reply(
                body={"jwt": jwt, "expires_in": system["expires_in"]}, delay=delay, tag=tag
            )
        if kind == "garbage":
            return Reply(raw=b"<html>upstream hiccup</html>", delay=delay, tag=tag)
        if kind == "bad_request":
            return Reply(
                status=401, raw=b'{"error": "unknown system or session"}', delay=delay, tag=tag
            )
        return Reply(status=status, raw=b'{"error": "try again"}', delay=delay, tag=tag)

    @staticmethod
    def describe(request: Recorded, pid: int | None) -> dict:
        """What a request that is not a valid exchange sent, and who sent it."""
        body = request.body if isinstance(request.body, dict) else {}
        session = body.get("session_id")
        return {
            "path": request.path,
            "method": request.method,
            "session_sent": session if isinstance(session, str) else repr(session)[:60],
            "session_expected": SESSION_ID,
            "body": request.raw[:120].decode("utf-8", "replace"),
            "user_agent": request.headers.get("user-agent"),
            "client_port": request.client[1] if request.client else None,
            "sender": process_name(pid),
        }

    def all_records(self) -> list[dict]:
        return [
            dict(
                r.reply.tag,
                path=r.path,
                arrival=r.arrival,
                done=r.done,
                status=None if r.reply.drop else r.reply.status,
            )
            for r in list(self.server.requests)
            if r.done is not None
        ]

    @property
    def records(self) -> list[dict]:
        """The requests of the run's own processes answered (or dropped) so far, one dict each."""
        return [r for r in self.all_records() if r["kind"] != "stranger"]

    @property
    def strangers(self) -> list[dict]:
        """The requests that processes outside the run sent to this port."""
        return [
            dict(r["wrong"], arrival=r["arrival"])
            for r in self.all_records()
            if r["kind"] == "stranger"
        ]

    @property
    def wrong_requests(self) -> list[dict]:
        """The requests to an unknown path or with another session id, with what they sent,
        when they arrived and which process sent them."""
        return [
            dict(r["wrong"], arrival=r["arrival"])
            for r in self.records
            if r["kind"] == "bad_request"
        ]

    def close(self) -> None:
        self.server.close()


def socket_pid(client: tuple, server_port: int, first: set[int] = frozenset()) -> int | None:
    """The process holding the client end of a connection from 127.0.0.1:<client port> to
    `server_port`, or None when /proc shows no process holding it. The processes in `first`
    are looked at before the others."""
    if not client:
        return None
    want = f"0100007F:{client[1]:04X} 0100007F:{server_port:04X}"
    inode = None
    try:
        with open("/proc/net/tcp") as f:
            for line in f:
                fields = line.split()
                if len(fields) > 9 and f"{fields[1]} {fields[2]}" == want:
                    inode = fields[9]
                    break
    except OSError:
        return None
    if inode is None or inode == "0":
        return None
    target = f"socket:[{inode}]"
    others = (int(pid) for pid in os.listdir("/proc") if pid.isdigit())
    for pid in (*sorted(first), *(pid for pid in others if pid not in first)):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    return pid
            except OSError:
                continue
    return None


def process_name(pid: int | None) -> str | None:
    """`pid` with its command line, for a report."""
    if pid is None:
        return None
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        cmdline = "(gone)"
    return f"pid {pid}: {cmdline[:300]}"


# ---------------------------------------------------------------------------
# Worker and victim processes
# ---------------------------------------------------------------------------


def lock_file_held(path: Path) -> bool:
    """Whether some open file description holds the exclusive lock of `path`."""
    import fcntl

    with open(path, "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(f, fcntl.LOCK_UN)
        return False


def open_lock_files() -> list[str]:
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if "/.lock_" in target:
            found.append(target)
    return found


def make_manager(cfg: dict, cls: Any = None) -> Any:
    from trevix.auth import CredentialStore, SystemRegistry
    from trevix.auth.core import token_manager as tm_mod

    store = CredentialStore(cfg["home"])
    registry = SystemRegistry(cfg["records"])
    return tm_mod, (cls or tm_mod.TokenManager)(store, registry)


def worker(cfg: dict) -> None:
    """Threads that ask for tokens until the deadline; reports what they got as JSON."""
    faulthandler.dump_traceback_later(max(1.0, cfg["hard_deadline"] - time.time()), exit=True)
    from trevix.auth.exceptions import TokenFetchError

    tm_mod, tm = make_manager(cfg)
    aliases = [r["alias"] for r in cfg["records"]]
    key_of = {r["alias"]: r["system_key"] for r in cfg["records"]}
    lock = threading.Lock()
    report: dict[str, Any] = {
        "calls": 0,
        "checks": 0,
        "fetch_errors": 0,
        "unexpected": [],
        "returned": {},
        "max_call": 0.0,
        "wrong_system": 0,
        "bad_check": 0,
    }

    def run(seed: int) -> None:
        rng = random.Random(seed)
        returned: dict[str, float] = {}
        calls = checks = errors = wrong = bad_check = 0
        unexpected: list[str] = []
        longest = 0.0
        while time.time() < cfg["deadline"]:
            alias = rng.choice(aliases)
            if rng.random() < 0.1:
                result = tm.check_token(alias)
                checks += 1
                if type(result) is not dict or list(result) != ["valid", "expires_in"]:
                    bad_check += 1
                continue
            started = time.time()
            try:
                jwt = tm.get_token(alias)
            except TokenFetchError:
                errors += 1
            except Exception as exc:  # noqa: BLE001 - anything else is a finding
                unexpected.append(f"{type(exc).__name__}: {exc}"[:300])
            else:
                now = time.time()
                if not isinstance(jwt, str) or not jwt.startswith(key_of[alias] + "."):
                    wrong += 1
                else:
                    returned[jwt] = now
            longest = max(longest, time.time() - started)
            calls += 1
        with lock:
            report["calls"] += calls
            report["checks"] += checks
            report["fetch_errors"] += errors
            report["wrong_system"] += wrong
            report["bad_check"] += bad_check
            report["unexpected"] += unexpected
            report["max_call"] = max(report["max_call"], longest)
            for jwt, at in returned.items():
                report["returned"][jwt] = max(at, report["returned"].get(jwt, 0.0))

    threads = [
        threading.Thread(target=run, args=(cfg["seed"] * 1000 + i,)) for i in range(cfg["threads"])
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    held = []
    for key in key_of.values():
        lk = tm_mod._get_thread_lock(key)
        if lk.acquire(blocking=False):
            lk.release()
        else:
            held.append(key)
    report["thread_locks_held"] = held
    report["mutex_held"] = tm_mod._thread_locks_mutex.locked()
    report["lock_files_open"] = open_lock_files()
    print(json.dumps(report), flush=True)
    faulthandler.cancel_dump_traceback_later()


def victim(cfg: dict) -> None:
    """Takes a system's thread lock and lock file, then dies by SIGKILL while holding both."""
    faulthandler.dump_traceback_later(max(1.0, cfg["hard_deadline"] - time.time()), exit=True)
    from trevix.auth.core import token_manager as tm_mod

    home = Path(cfg["home"])

    class DoomedManager(tm_mod.TokenManager):
        def _is_valid(self, token_data):
            return False  # always go for the lock file

        def _fetch_token(self, system_key, url, endpoint):
            # Here get_token holds the thread lock and the lock file.
            held = lock_file_held(home / f".lock_{system_key}")
            print(
                json.dumps({"key": system_key, "lock_file_held": held, "at": time.time()}),
                flush=True,
            )
            os.kill(os.getpid(), signal.SIGKILL)

    _, tm = make_manager(cfg, DoomedManager)
    tm.get_token(cfg["alias"])
    print(json.dumps({"key": None}), flush=True)  # not reached


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------


def run(args: argparse.Namespace) -> tuple[dict, list[str]]:
    from trevix.auth import CredentialStore

    started = time.time()
    hard_deadline = started + min(HARD_LIMIT, args.duration + 20)
    own_home = args.home is None
    home = Path(tempfile.mkdtemp(prefix="trevix-stress-")) if own_home else Path(args.home)
    store = CredentialStore(home)
    store.save_session(SESSION_ID, datetime.now(timezone.utc) + timedelta(hours=1))
    logged_in = time.time()  # the run's only login; nothing logs out

    systems, records = {}, []
    for i in range(args.systems):
        alias, key, path = f"s{i}", f"stress-{i}", f"/s{i}/token"
        # System 0 asks for a long lifetime, which the module caps at TREVIX_MAX_JWT_TTL.
        systems[path] = {"key": key, "expires_in": args.ttl * 50 if i == 0 else args.ttl}
        records.append({"alias": alias, "system_key": key, "url": "", "token_endpoint": path})
    endpoint = Endpoint(
        systems,
        args.ttl,
        (args.latency_min, args.latency_max),
        args.fail_rate,
        args.drop_rate,
        args.garbage_rate,
        args.seed,
    )
    for r in records:
        r["url"] = endpoint.url

    env = dict(
        os.environ, TREVIX_REFRESH_THRESHOLD=str(args.threshold), TREVIX_MAX_JWT_TTL=str(args.ttl)
    )
    deadline = time.time() + args.duration
    base_cfg = {
        "home": str(home),
        "records": records,
        "deadline": deadline,
        "hard_deadline": hard_deadline,
        "threads": args.threads,
    }
    me = [sys.executable, os.path.abspath(__file__)]

    def start(role: str, cfg: dict) -> subprocess.Popen:
        """A worker or victim, known to the endpoint as one of the run's own processes before
        it can send anything."""
        proc = subprocess.Popen(
            me + [role, json.dumps(cfg)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        endpoint.pids.add(proc.pid)
        return proc

    workers = [start("--worker", dict(base_cfg, seed=args.seed + n)) for n in range(args.processes)]

    kills: list[dict] = []
    violations: list[str] = []
    window = args.ttl - args.threshold

    def kill_lock_holders() -> None:
        rng = random.Random(args.seed)
        # Leave time after the last kill for the system to come due again.
        span = max(0.0, args.duration - window - args.latency_max - 2)
        for n in range(args.kills):
            pause = started + 1 + span * (n + 1) / (args.kills + 1) - time.time()
            if pause > 0:
                time.sleep(pause)
            record = rng.choice(records)
            cfg = dict(base_cfg, alias=record["alias"])
            proc = start("--victim", cfg)
            try:
                out, err = proc.communicate(timeout=max(1.0, hard_deadline - time.time() - 5))
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                violations.append(
                    f"victim for {record['system_key']} never got its lock (deadlock?)"
                )
                continue
            lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
            info = lines[0] if lines else {}
            kills.append(
                {
                    "key": info.get("key"),
                    "at": info.get("at"),
                    "returncode": proc.returncode,
                    "lock_file_held": info.get("lock_file_held"),
                    "stderr": err[-500:],
                }
            )

    killer = threading.Thread(target=kill_lock_holders)
    killer.start()

    reports = []
    for n, proc in enumerate(workers):
        try:
            out, err = proc.communicate(timeout=max(1.0, hard_deadline - time.time()))
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            violations.append(
                f"worker {n} did not finish by the deadline (deadlock?): {err[-2000:]}"
            )
            continue
        if proc.returncode != 0:
            violations.append(f"worker {n} exited with {proc.returncode}: {err[-2000:]}")
            continue
        reports.append(json.loads(out.strip().splitlines()[-1]))
    killer.join(max(1.0, hard_deadline - time.time()))
    if killer.is_alive():
        violations.append("the kill thread did not finish by the deadline")
    endpoint.close()
    elapsed = time.time() - started

    summary = check(args, home, endpoint, reports, kills, violations, deadline, logged_in)
    summary["elapsed_s"] = round(elapsed, 2)
    if own_home and not args.keep_home and not violations:
        for p in sorted(home.iterdir()):
            p.unlink()
        home.rmdir()
    else:
        summary["home_kept"] = str(home)
    return summary, violations


def check(
    args,
    home: Path,
    endpoint: Endpoint,
    reports: list[dict],
    kills: list[dict],
    violations: list[str],
    deadline: float,
    logged_in: float,
) -> dict:
    from trevix.auth import CredentialStore

    window = args.ttl - args.threshold
    records = sorted(endpoint.records, key=lambda r: r["arrival"])
    issued = {r["jwt"]: r for r in records if r["kind"] == "ok"}
    returned: dict[str, float] = {}
    for rep in reports:
        for jwt, at in rep["returned"].items():
            returned[jwt] = max(at, returned.get(jwt, 0.0))

    # Nothing lost.
    for jwt in sorted(set(issued) - set(returned)):
        violations.append(f"token {jwt} was issued but reached no caller")
    for jwt in sorted(set(returned) - set(issued)):
        violations.append(f"a caller got {jwt}, which the endpoint never issued")
    doc = CredentialStore(home).load() or {}
    if doc.get("session_id") != SESSION_ID:
        violations.append("the login session was lost from the credentials file")
    tokens = doc.get("tokens") or {}
    last_issued: dict[str, dict] = {}
    for r in issued.values():
        if r["key"] not in last_issued or r["done"] > last_issued[r["key"]]["done"]:
            last_issued[r["key"]] = r
    for key, r in sorted(last_issued.items()):
        saved = (tokens.get(key) or {}).get("jwt")
        if saved != r["jwt"]:
            violations.append(
                f"{key}: credentials file holds {saved}, not the last token issued ({r['jwt']})"
            )
    mode = (home / "credentials.json").stat().st_mode & 0o777
    if mode != 0o600:
        violations.append(f"credentials file mode {mode:o}, not 600")

    # No expired token handed out.
    for jwt, at in returned.items():
        r = issued.get(jwt)
        if r is not None and at > r["done"] + args.ttl:
            violations.append(
                f"{jwt} handed out {at - r['done'] - args.ttl:.3f} s after it expired"
            )

    # One request per system per window, across all processes.
    per_key: dict[str, list[dict]] = {}
    for r in records:
        per_key.setdefault(r["key"], []).append(r)
    retries = 0
    for key, reqs in sorted(per_key.items(), key=lambda kv: str(kv[0])):
        last_ok = None
        for prev, cur in zip([None] + reqs[:-1], reqs):
            if prev is not None and cur["arrival"] < prev["done"]:
                violations.append(
                    f"{key}: requests overlap ({prev['arrival']:.3f}-{prev['done']:.3f} "
                    f"and {cur['arrival']:.3f})"
                )
            if prev is not None and prev["kind"] != "ok":
                retries += 1
            if last_ok is not None and cur["arrival"] < last_ok["done"] + window - 0.01:
                violations.append(
                    f"{key}: request {cur['arrival'] - last_ok['done']:.3f} s after a successful "
                    f"fetch, inside the {window} s window"
                )
            if cur["kind"] == "ok":
                last_ok = cur

    # Killed lock holders blocked nobody.
    for k in kills:
        if k["returncode"] != -signal.SIGKILL:
            violations.append(
                f"victim exited with {k['returncode']} instead of dying by SIGKILL: {k['stderr']}"
            )
            continue
        if not k["lock_file_held"]:
            violations.append(f"victim for {k['key']} died without holding its lock file")
        if k["at"] is not None and k["at"] + window + args.latency_max + 1 < deadline:
            after = [r for r in per_key.get(k["key"], []) if r["arrival"] > k["at"]]
            if not after:
                violations.append(
                    f"{k['key']}: no request after its lock holder was killed (blocked?)"
                )

    # Every lock free at the end.
    for n, rep in enumerate(reports):
        if rep["thread_locks_held"] or rep["mutex_held"]:
            violations.append(
                f"worker {n} ended with locks held: {rep['thread_locks_held']}, "
                f"mutex {rep['mutex_held']}"
            )
        if rep["lock_files_open"]:
            violations.append(f"worker {n} ended with lock files open: {rep['lock_files_open']}")
        for text in rep["unexpected"]:
            violations.append(f"worker {n}: unexpected error {text}")
        if rep["wrong_system"]:
            violations.append(f"worker {n}: {rep['wrong_system']} tokens of the wrong system")
        if rep["bad_check"]:
            violations.append(f"worker {n}: {rep['bad_check']} malformed check_token results")
    lock_files = sorted(home.glob(".lock_*")) + sorted(home.glob(".store.lock"))
    for path in lock_files:
        if lock_file_held(path):
            violations.append(f"{path.name} is still locked at the end")
    wrong = endpoint.wrong_requests
    if wrong:
        shown = "; ".join(
            f"{w['method']} {w['path']} at +{w['arrival'] - logged_in:.3f} s, session id sent "
            f"{w['session_sent']!r} (expected {w['session_expected']!r}), body {w['body']!r}, "
            f"user agent {w['user_agent']!r}, from port {w['client_port']}, sender {w['sender']}"
            for w in wrong[:10]
        )
        more = f"; and {len(wrong) - 10} more" if len(wrong) > 10 else ""
        violations.append(
            f"{len(wrong)} requests with a wrong session id or path "
            f"(times after the run's only login; no logout): {shown}{more}"
        )

    kinds: dict[str, int] = {}
    for r in records:
        kinds[r["kind"]] = kinds.get(r["kind"], 0) + 1
    return {
        "processes": args.processes,
        "threads_per_process": args.threads,
        "systems": args.systems,
        "duration_s": args.duration,
        "token_ttl_s": args.ttl,
        "refresh_threshold_s": args.threshold,
        "get_token_calls": sum(r["calls"] for r in reports),
        "check_token_calls": sum(r["checks"] for r in reports),
        "fetch_errors_seen_by_callers": sum(r["fetch_errors"] for r in reports),
        "longest_call_s": round(max([r["max_call"] for r in reports] or [0.0]), 3),
        "requests": len(records),
        # Sent to the endpoint's port by processes outside the run, answered 421, not counted.
        "requests_from_other_processes": endpoint.strangers[:10],
        "requests_by_outcome": kinds,
        "tokens_issued": len(issued),
        "tokens_reached_callers": len(set(issued) & set(returned)),
        "retries_after_failure": retries,
        "lock_holders_killed": sum(1 for k in kills if k["returncode"] == -signal.SIGKILL),
        "lock_files_checked": len(lock_files),
        "violations": len(violations),
    }


def main(argv: list[str] | None = None) -> int:
    ensure_trevix()
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument(
        "--duration", type=float, default=20.0, help="seconds of load (at most 40; default 20)"
    )
    p.add_argument("--processes", type=int, default=4)
    p.add_argument("--threads", type=int, default=8, help="threads per process")
    p.add_argument("--systems", type=int, default=6)
    p.add_argument("--ttl", type=int, default=3, help="token lifetime the endpoint grants, seconds")
    p.add_argument(
        "--threshold", type=int, default=1, help="TREVIX_REFRESH_THRESHOLD for the workers"
    )
    p.add_argument("--latency-min", type=float, default=0.01)
    p.add_argument("--latency-max", type=float, default=0.15)
    p.add_argument(
        "--fail-rate", type=float, default=0.15, help="share answered with an error status"
    )
    p.add_argument("--drop-rate", type=float, default=0.08, help="share dropped without an answer")
    p.add_argument(
        "--garbage-rate", type=float, default=0.03, help="share answered 200 with a non-JSON body"
    )
    p.add_argument(
        "--kills", type=int, default=4, help="lock holders killed with SIGKILL during the run"
    )
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--home", help="credential store directory (default: a new temporary one)")
    p.add_argument("--keep-home", action="store_true")
    p.add_argument("--json", action="store_true", help="print the summary as JSON")
    p.add_argument("--worker", help=argparse.SUPPRESS)
    p.add_argument("--victim", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.worker:
        worker(json.loads(args.worker))
        return 0
    if args.victim:
        victim(json.loads(args.victim))
        return 0
    if not 0 < args.duration <= 40:
        p.error("--duration must be in (0, 40]: the whole run is bounded by 60 s")
    if args.ttl <= args.threshold:
        p.error("--ttl must exceed --threshold")
    summary, violations = run(args)
    if args.json:
        print(json.dumps({"summary": summary, "violations": violations}, ensure_ascii=False))
    else:
        for key, value in summary.items():
            print(f"{key:32} {value}")
        for v in violations:
            print(f"VIOLATION: {v}")
        print("PASS" if not violations else f"FAIL: {len(violations)} violation(s)")
    return 0 if not violations else 1


if __name__ == "__main__":
    sys.exit(main())
