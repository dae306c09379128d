"""``trevix demo``: concurrent token fetching end to end, on this machine only.

In a temporary home the demo starts the development token endpoint on a free loopback
port, logs in, registers a few systems and lets many threads in several processes ask
for the same tokens at the same moment. It then checks, and prints, that:

- each system's token was fetched from the server exactly once (the server's /stats),
  every other request being served from the credential store;
- every caller of a system received the same JWT, signed by the server, with the
  expiry that the store recorded;
- another process (``trevix auth token``) gets the cached JWT without a request;
- ``check_token`` reports each token as valid with its seconds left;
- ``refresh_all`` fetches a new token for every reachable system and records the
  failure of the one system whose endpoint is down, without stopping the others;
- the stateless mode exchanges a session id for a JWT without touching the store, and
  an unknown session is refused.

The exit status is 0 only when every one of these held.
"""

from __future__ import annotations

import json
import multiprocessing
import os
import queue
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Callable, Iterator, TextIO

__all__ = ["run_demo"]

REACHABLE = ("mirel", "vantor", "quill")
DOWN = "ledger"
TOKEN_TTL = 3600
ROUNDS = 2  # every thread asks for every reachable system this many times
WAIT = 120.0  # seconds before a stuck barrier or worker counts as a failure


# ------------------------------------------------------------------------ workers


def _ask_tokens(
    home: str,
    aliases: list[str],
    threads: int,
    start: Any,
    counter: Any,
    seed: int,
    others_ready: Callable[[], None] | None = None,
) -> dict[str, Any]:
    """Let ``threads`` threads of this process ask for every alias ROUNDS times at once.

    ``start`` is a barrier shared with the other processes: no thread asks before every
    process is ready. ``others_ready``, when given, returns once the other processes wait
    at ``start`` (or breaks it). Returns the JWTs seen per alias, the call counts and any
    errors.
    """
    from trevix.auth.core.token_manager import TokenManager
    from trevix.auth.registry import SystemRegistry
    from trevix.auth.store import CredentialStore

    store = CredentialStore(home)
    tm = TokenManager(store, SystemRegistry.from_file(Path(home) / "systems.toml"))
    jwts: dict[str, set[str]] = {alias: set() for alias in aliases}
    calls = dict.fromkeys(aliases, 0)
    errors: list[str] = []
    guard = threading.Lock()
    go = threading.Barrier(threads + 1)

    def run(n: int) -> None:
        order = [alias for alias in aliases for _ in range(ROUNDS)]
        random.Random(seed * 1000 + n).shuffle(order)
        try:
            go.wait(WAIT)
        except threading.BrokenBarrierError:
            return
        for alias in order:
            try:
                jwt = tm.get_token(alias)
            except Exception as exc:  # reported in the demo's result, not raised
                with guard:
                    errors.append(f"{alias}: {type(exc).__name__}: {exc}")
                continue
            finally:
                with counter.get_lock():
                    counter.value += 1
            with guard:
                calls[alias] += 1
                jwts[alias].add(str(jwt))

    workers = [threading.Thread(target=run, args=(n,)) for n in range(threads)]
    for t in workers:
        t.start()
    try:
        if others_ready is not None:
            others_ready()
        start.wait(WAIT)
        go.wait(WAIT)
    except threading.BrokenBarrierError:
        go.abort()
        errors.append("the worker processes did not all get ready")
    for t in workers:
        t.join()
    return {"jwts": {a: sorted(v) for a, v in jwts.items()}, "calls": calls, "errors": errors}


def _process_main(
    home: str, aliases: list[str], threads: int, start: Any, counter: Any, seed: int, results: Any
) -> None:
    """Entry point of a worker process: its outcome goes to ``results``, whatever happens."""
    try:
        outcome = _ask_tokens(home, aliases, threads, start, counter, seed)
    except BaseException as exc:  # noqa: BLE001 - the parent must hear of every failure
        start.abort()
        outcome = {"jwts": {}, "calls": {}, "errors": [f"worker {os.getpid()}: {type(exc).__name__}: {exc}"]}
    results.put(outcome)


def _collect(results: Any, children: list[Any]) -> list[dict[str, Any]]:
    """One outcome per worker process; a worker that died without one counts as a failure."""
    outcomes: list[dict[str, Any]] = []
    deadline = time.monotonic() + WAIT
    while len(outcomes) < len(children) and time.monotonic() < deadline:
        try:
            outcomes.append(results.get(timeout=0.2))
            continue
        except queue.Empty:
            pass
        if not any(child.is_alive() for child in children):
            # Every worker has exited, so whatever they sent is in the pipe by now.
            try:
                while len(outcomes) < len(children):
                    outcomes.append(results.get(timeout=1.0))
            except queue.Empty:
                break
    missing = len(children) - len(outcomes)
    if missing:
        outcomes.append({"jwts": {}, "calls": {}, "errors": [f"{missing} worker process(es) gave no result"]})
    return outcomes


# ----------------------------------------------------------------------- helpers


@dataclass
class _Check:
    ok: bool
    text: str


@dataclass
class _Report:
    checks: list[_Check] = field(default_factory=list)

    def add(self, ok: bool, text: str) -> bool:
        self.checks.append(_Check(bool(ok), text))
        return bool(ok)

    @property
    def failed(self) -> int:
        return sum(not c.ok for c in self.checks)


@contextmanager
def _loopback_without_proxy() -> Iterator[None]:
    """Keep HTTP proxies from the environment away from loopback requests (also in children)."""
    saved = {name: os.environ.get(name) for name in ("NO_PROXY", "no_proxy")}
    for name in saved:
        hosts = [h for h in (saved[name] or "").split(",") if h.strip()]
        os.environ[name] = ",".join(hosts + ["127.0.0.1", "localhost"])
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _toml_text(value: str) -> str:
    return json.dumps(value)  # a JSON string of printable text is a TOML basic string


def _write_systems(path: Path, server_url: str, endpoint: str) -> None:
    lines = []
    for key in (*REACHABLE, DOWN):
        lines += [
            "[[systems]]",
            f"alias = {_toml_text(key)}",
            f"system_key = {_toml_text(key)}",
            f"url = {_toml_text(server_url + '/' + key)}",
            f"token_endpoint = {_toml_text(endpoint)}",
            "",
        ]
    path.write_text("\n".join(lines), encoding="utf-8")


def _parse_instant(text: str) -> datetime:
    value = datetime.fromisoformat(text)
    return value if value.tzinfo is not None else value.replace(tzinfo=timezone.utc)


class _Progress:
    """A live progress line on a terminal; on anything else one plain line at the end."""

    def __init__(self, stream: TextIO, total: int, counter: Any, fetches: Any, waiting: Any) -> None:
        self.stream, self.total, self.counter, self.fetches = stream, total, counter, fetches
        self.waiting = waiting
        self.live = bool(getattr(stream, "isatty", lambda: False)())
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._started = time.monotonic()

    def _line(self) -> str:
        done = self.counter.value
        elapsed = time.monotonic() - self._started
        waiting = self.waiting()
        if waiting:
            return f"get_token: waiting for the worker processes to start ({waiting})  [{elapsed:.1f} s]"
        return (
            f"get_token: {done}/{self.total} calls answered, "
            f"{self.fetches()} token requests reached the server  [{elapsed:.1f} s]"
        )

    def _run(self) -> None:
        while not self._stop.wait(0.1):
            self.stream.write("\r" + self._line() + "\x1b[K")
            self.stream.flush()

    def __enter__(self) -> _Progress:
        self._started = time.monotonic()
        if self.live:
            self._thread = threading.Thread(target=self._run, name="trevix-demo-progress", daemon=True)
            self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        prefix = "\r" if self.live else ""
        self.stream.write(prefix + self._line() + ("\x1b[K" if self.live else "") + "\n")
        self.stream.flush()


def _table(rows: list[list[str]], out: TextIO) -> None:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip(), file=out)


# -------------------------------------------------------------------------- demo


def run_demo(
    *,
    threads: int = 24,
    processes: int = 3,
    latency: float = 0.3,
    keep_home: bool = False,
    out: TextIO | None = None,
    err: TextIO | None = None,
) -> int:
    """Run the demo; returns 0 when every property held, else 1."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    home = Path(tempfile.mkdtemp(prefix="trevix-demo-"))
    try:
        with _loopback_without_proxy():
            report = _demo(home, threads, processes, latency, out, err)
    finally:
        if keep_home:
            print(f"Home kept at {home}", file=out)
        else:
            shutil.rmtree(home, ignore_errors=True)
    if report.failed:
        print(f"\n{report.failed} of {len(report.checks)} properties did not hold.", file=out)
        return 1
    print(f"\nAll {len(report.checks)} properties held.", file=out)
    return 0


def _demo(home: Path, threads: int, processes: int, latency: float, out: TextIO, err: TextIO) -> _Report:
    import httpx

    from trevix.auth.core import token_manager
    from trevix.auth.core.token_manager import TokenManager
    from trevix.auth.exceptions import TokenFetchError
    from trevix.auth.registry import SystemRegistry
    from trevix.auth.store import CredentialStore
    from trevix.devserver import TOKEN_ENDPOINT, DevServer, decode_jwt

    report = _Report()
    with DevServer(latency=latency, token_ttl=TOKEN_TTL, down_systems=[DOWN]) as server:
        # Log in at the server and register the systems, as a user would.
        reply = httpx.post(server.url + "/login", json={"expires_in": 2 * TOKEN_TTL}, timeout=10)
        reply.raise_for_status()
        session = reply.json()
        store = CredentialStore(home)
        store.save_session(session["session_id"], session["expires_at"])
        _write_systems(home / "systems.toml", server.url, TOKEN_ENDPOINT)
        tm = TokenManager(store, SystemRegistry.from_file(home / "systems.toml"))

        aliases = list(REACHABLE)
        per_process = threads * ROUNDS * len(aliases)
        total = per_process * (processes + 1)
        print(
            f"trevix demo: {len(REACHABLE) + 1} systems behind a local token endpoint at {server.url}\n"
            f"  {processes + 1} processes x {threads} threads ask for the tokens of {', '.join(aliases)} "
            f"at the same moment ({ROUNDS} times each; endpoint latency {latency:g} s)",
            file=out,
            flush=True,
        )

        def fetches() -> int:
            return sum(server.stats()["requests"].values())

        ctx = multiprocessing.get_context("spawn")
        start = ctx.Barrier(processes + 1)
        counter = ctx.Value("q", 0)
        results = ctx.Queue()
        children = [
            ctx.Process(
                target=_process_main,
                args=(str(home), aliases, threads, start, counter, n + 1, results),
                name=f"trevix-demo-worker-{n + 1}",
            )
            for n in range(processes)
        ]
        def waiting() -> str:
            ready = start.n_waiting
            if counter.value or start.broken or not 0 < ready <= processes:
                return ""
            return f"{ready} of {processes + 1} ready"

        def workers_ready() -> None:
            # A worker that dies before the start would leave us waiting at the barrier.
            deadline = time.monotonic() + WAIT
            while start.n_waiting < processes and not start.broken:
                if time.monotonic() > deadline or not all(child.is_alive() for child in children):
                    start.abort()
                    return
                time.sleep(0.02)

        outcomes: list[dict[str, Any]] = []
        try:
            for child in children:
                child.start()
            with _Progress(err, total, counter, fetches, waiting):
                outcomes.append(_ask_tokens(str(home), aliases, threads, start, counter, 0, workers_ready))
                outcomes.extend(_collect(results, children))
        finally:
            start.abort()  # nobody may still be waiting once we get here
            for child in children:
                if child.pid is None:  # never started
                    continue
                child.join(WAIT)
                if child.is_alive():
                    child.kill()
                    child.join()
            results.close()
            results.join_thread()

        stats = server.stats()
        doc = store.load() or {}
        stored = {alias: (doc.get("tokens") or {}).get(alias) or {} for alias in aliases}
        calls = {alias: sum(o["calls"].get(alias, 0) for o in outcomes) for alias in aliases}
        seen = {alias: {jwt for o in outcomes for jwt in o["jwts"].get(alias, [])} for alias in aliases}
        errors = [e for o in outcomes for e in o["errors"]]
        fetched = {alias: stats["requests"].get(alias, 0) for alias in aliases}

        # Without file locks (Windows) only threads are serialised: one fetch per process at most.
        file_locks = bool(token_manager._FCNTL_AVAILABLE)
        most = 1 if file_locks else processes + 1
        report.add(
            not errors and sum(calls.values()) == total and all(1 <= n <= most for n in fetched.values()),
            f"each system was fetched {'exactly once' if file_locks else 'at most once per process'} "
            f"for {sum(calls.values())} get_token calls "
            f"from {processes + 1} processes x {threads} threads (server /stats: "
            + ", ".join(f"{a} {n}" for a, n in fetched.items())
            + ")"
            + (f"; errors: {errors[:3]}" if errors else ""),
        )

        def signed_as_stored(alias: str) -> bool:
            record = stored[alias]
            try:
                claims = decode_jwt(record["jwt"], server.key)
                expires_at = _parse_instant(record["expires_at"]).timestamp()
            except (KeyError, ValueError, TypeError):
                return False
            return claims.get("aud") == alias and abs(claims["exp"] - expires_at) <= 5

        one_jwt = {alias: seen[alias] == {stored[alias].get("jwt")} for alias in aliases}
        report.add(
            all(one_jwt.values()) and all(signed_as_stored(a) for a in aliases),
            "every caller of a system received the same JWT, signed by the server, "
            "expiring when the store says",
        )

        # Another process: the command-line tool finds the cached token.
        before = fetches()
        cli = subprocess.run(
            [sys.executable, "-m", "trevix", "--home", str(home), "auth", "token", aliases[0]],
            capture_output=True,
            text=True,
            timeout=WAIT,
        )
        report.add(
            cli.returncode == 0 and cli.stdout.strip() == stored[aliases[0]].get("jwt") and fetches() == before,
            f"another process ('trevix auth token {aliases[0]}') got the cached JWT without a request"
            + ("" if cli.returncode == 0 else f" (exit {cli.returncode}: {cli.stderr.strip()[-200:]})"),
        )

        checks = {alias: tm.check_token(alias) for alias in (*aliases, DOWN)}
        report.add(
            all(checks[a]["valid"] and TOKEN_TTL - 60 < checks[a]["expires_in"] <= TOKEN_TTL for a in aliases)
            and checks[DOWN] == {"valid": False, "expires_in": 0},
            f"check_token: each fetched token valid with about {TOKEN_TTL} s left; "
            f"{DOWN}, never fetched, not valid",
        )

        refreshed = tm.refresh_all()
        stats_after = server.stats()["requests"]
        doc_after = store.load() or {}
        new_jwts = {a: ((doc_after.get("tokens") or {}).get(a) or {}).get("jwt") for a in aliases}
        expected_down = f"失败: 获取 {DOWN} JWT 失败: 503"
        report.add(
            all(refreshed.get(a) == "ok" for a in aliases)
            and refreshed.get(DOWN) == expected_down
            and all(stats_after.get(a) == fetched[a] + 1 for a in aliases)
            and all(new_jwts[a] != stored[a].get("jwt") for a in aliases),
            f"refresh_all: a new token for each reachable system; {DOWN}'s failure recorded, "
            "the others unaffected",
        )

        # Stateless mode: a session id from the caller, nothing read or written locally.
        credentials = store.path.read_bytes()
        before = stats_after.get(aliases[0], 0)
        try:
            jwt = tm.get_token_by_session(session["session_id"], aliases[0])
            stateless_ok = (
                decode_jwt(jwt, server.key).get("aud") == aliases[0]
                and store.path.read_bytes() == credentials
                and server.stats()["requests"].get(aliases[0]) == before + 1
            )
        except (TokenFetchError, ValueError) as exc:
            stateless_ok, jwt = False, f"{exc}"
        report.add(
            stateless_ok,
            f"stateless: get_token_by_session gave a fresh JWT for {aliases[0]}; credentials file untouched",
        )
        try:
            tm.get_token_by_session("no-such-session", aliases[0])
            refused = "accepted"
        except TokenFetchError as exc:
            refused = str(exc)
        report.add(
            refused == f"获取 {aliases[0]} JWT 失败: 401",
            f"stateless: an unknown session is refused: {refused}",
        )

    # The table: one row per system.
    rows = [["SYSTEM", "CALLS", "FETCHED", "CACHE HITS", "ONE JWT", "CHECK_TOKEN", "REFRESH_ALL"]]
    for alias in aliases:
        check = checks[alias]
        rows.append(
            [
                alias,
                str(calls[alias]),
                str(fetched[alias]),
                str(calls[alias] - fetched[alias]),
                "yes" if one_jwt[alias] else "NO",
                f"valid, {check['expires_in']} s left" if check["valid"] else "not valid",
                refreshed.get(alias, "-"),
            ]
        )
    rows.append([DOWN, "-", "-", "-", "-", "not valid" if not checks[DOWN]["valid"] else "valid",
                 refreshed.get(DOWN, "-")])
    print(file=out)
    _table(rows, out)
    print(
        f"\n(dual-layer lock: threading.Lock per system, "
        f"{'plus flock on .lock_<system>' if file_locks else 'no file lock on this platform'})",
        file=out,
    )
    print("\nProperties:", file=out)
    for check_ in report.checks:
        print(f"  {'ok  ' if check_.ok else 'FAIL'}  {check_.text}", file=out)
    return report
