"""``trevix demo``: concurrent token fetching end to end, on this machine only.

In a temporary home the demo starts the development token endpoint on a free loopback
port, logs in, registers a few systems and lets many threads in several processes ask
for the same tokens at the same moment. It then checks, and prints, that:

1. each system's token was fetched from the server exactly once (the server's /stats),
   every other request being served from the credential store;
2. every caller of a system received the same JWT, signed by the server, with the
   expiry that the store recorded;
3. another process (``trevix auth token``) gets the cached JWT without a request;
4. ``check_token`` reports each token as valid with its seconds left;
5. ``refresh_all`` fetches a new token for every system that answers and records the
   failure of ``ledger``, the system that is down on purpose, without stopping the others;
6. the stateless mode exchanges a session id for a JWT without touching the store;
7. and refuses a session that the server does not know.

The exit status is 0 only when every one of these held.
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

from trevix._common import REGISTRY_FILE
from trevix._demo import DOWN, LET_GO, REACHABLE, ROUNDS, TOKEN_TTL
from trevix._demo.checks import (
    Callers,
    Report,
    cached_for_another_process,
    check_token_verdict,
    describe_processes,
    fetched_once,
    one_signed_jwt,
    refresh_all,
    refresh_all_verdict,
    server_fetches,
    stateless_fetch,
    unknown_session_refused,
)
from trevix._demo.interrupts import interrupts, wait_for_interrupted_callers
from trevix._demo.progress import Progress
from trevix._demo.table import say, show_result
from trevix._demo.workers import Workers, ask_tokens, collect
from trevix._demo.workers import process_main as _process_main

__all__ = ["run_demo"]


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


def _write_systems(path: Path, server_url: str, endpoint: str) -> None:
    """The registry file that 'trevix system add' would write for the demo's systems."""
    from trevix._tool.systems_file import system_table

    tables = [
        system_table(
            {
                "alias": key,
                "system_key": key,
                "url": f"{server_url}/{key}",
                "token_endpoint": endpoint,
            }
        )
        for key in (*REACHABLE, DOWN)
    ]
    path.write_text("\n".join(tables), encoding="utf-8")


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
    home: Path | None = None
    with interrupts.installed():
        try:
            with interrupts.held():
                home = Path(tempfile.mkdtemp(prefix="trevix-demo-"))
            with _loopback_without_proxy():
                report = _demo(home, threads, processes, latency, out, err)
        finally:
            wait_for_interrupted_callers()
            if home is None:
                pass
            elif keep_home:
                print(f"Home kept at {home}", file=out)
            else:
                _remove(home)
    if report.failed:
        print(f"\n{report.failed} of {len(report.checks)} properties did not hold.", file=out)
        return 1
    print(f"\nAll {len(report.checks)} properties held.", file=out)
    say(
        "Next: start a token endpoint of your own with 'trevix dev-server', register a system "
        "and log in with the commands it prints, then 'trevix auth token mirel' gives its JWT. "
        "More: trevix --help.",
        out,
        "\n",
        "",
    )
    return 0


def _remove(home: Path) -> None:
    """Delete the temporary home, also when an interrupted caller thread has just put a lock
    file into it (it finds the server gone and stops at once)."""
    deadline = time.monotonic() + LET_GO
    shutil.rmtree(home, ignore_errors=True)
    while os.path.lexists(home) and time.monotonic() < deadline:
        time.sleep(0.05)
        shutil.rmtree(home, ignore_errors=True)


def _demo(
    home: Path, threads: int, processes: int, latency: float, out: TextIO, err: TextIO
) -> Report:
    """The story: set up, run the callers, check each property, show the result."""
    from trevix.devserver import DevServer

    report = Report()
    with DevServer(latency=latency, token_ttl=TOKEN_TTL, down_systems=[DOWN]) as server:
        setup = _set_up(home, server)
        _announce(setup, threads, processes, latency, out)
        callers = _run_callers(setup, threads, processes, out, err)
        report.add(fetched_once(callers, threads, processes))
        report.add(one_signed_jwt(setup, callers))
        report.add(cached_for_another_process(setup, callers))
        inspected = {alias: setup.tm.check_token(alias) for alias in (*setup.aliases, DOWN)}
        report.add(check_token_verdict(inspected))
        refreshed = refresh_all(setup)
        report.add(refresh_all_verdict(setup, callers, refreshed))
        report.add(stateless_fetch(setup))
        report.add(unknown_session_refused(setup))
    show_result(callers, inspected, refreshed.results, report, out)
    return report


# ------------------------------------------------------------------ setting up


@dataclass
class _Setup:
    """The demo's world: the server, the login session, the store and a token manager over it."""

    home: Path
    server: Any  # trevix.devserver.DevServer
    session: dict[str, Any]
    store: Any  # trevix.auth.store.CredentialStore
    tm: Any  # TokenManager
    aliases: list[str]


def _set_up(home: Path, server: Any) -> _Setup:
    """Log in at the server and register the systems, as a user would."""
    import httpx

    from trevix.auth.core.token_manager import TokenManager
    from trevix.auth.registry import SystemRegistry
    from trevix.auth.store import CredentialStore
    from trevix.devserver import TOKEN_ENDPOINT

    reply = httpx.post(server.url + "/login", json={"expires_in": 2 * TOKEN_TTL}, timeout=10)
    reply.raise_for_status()
    session = reply.json()
    store = CredentialStore(home)
    store.save_session(session["session_id"], session["expires_at"])
    _write_systems(home / REGISTRY_FILE, server.url, TOKEN_ENDPOINT)
    tm = TokenManager(store, SystemRegistry.from_file(home / REGISTRY_FILE))
    return _Setup(home, server, session, store, tm, list(REACHABLE))


def _announce(setup: _Setup, threads: int, processes: int, latency: float, out: TextIO) -> None:
    aliases = ", ".join(setup.aliases)
    print(
        f"trevix demo: {len(REACHABLE) + 1} systems behind a local token endpoint at "
        f"{setup.server.url}",
        file=out,
    )
    say(
        f"{aliases} answer; {DOWN} is down on purpose, to show how a failure is reported.",
        out,
        "  ",
    )
    say(
        f"{describe_processes(processes)}, {threads} threads each, ask for the tokens of "
        f"{aliases} at the same moment ({ROUNDS} times each; the endpoint takes "
        f"{latency:g} s to answer)",
        out,
        "  ",
        "    ",
    )
    out.flush()


# ----------------------------------------------------------------- the callers


def _run_callers(setup: _Setup, threads: int, processes: int, out: TextIO, err: TextIO) -> Callers:
    """Every process's threads ask for the tokens at once; the outcome with the server's count."""
    aliases = setup.aliases
    total = threads * ROUNDS * len(aliases) * (processes + 1)
    workers: Workers | None = None
    outcomes: list[dict[str, Any]] = []
    interrupted = False
    try:
        with interrupts.held():
            # The worker's entry point as this module binds it now.
            workers = Workers(setup.home, aliases, threads, processes, _process_main)
        # A block of its own: making the shared objects may start multiprocessing's resource
        # tracker, which on 3.10 unblocks SIGINT in this thread when it is done.
        with interrupts.held():  # no worker started without being known
            for child in workers.children:
                child.start()
        with Progress(
            err, out, total, workers.counter, lambda: server_fetches(setup.server), workers.waiting
        ):
            outcomes.append(
                ask_tokens(
                    str(setup.home),
                    aliases,
                    threads,
                    workers.start,
                    workers.counter,
                    0,
                    workers.ready,
                )
            )
            outcomes.extend(collect(workers.results, workers.children))
    except KeyboardInterrupt:
        interrupted = True
        raise
    finally:
        if workers is None:
            pass
        elif interrupted:
            workers.kill()
        else:
            workers.stop()
    stats = setup.server.stats()
    doc = setup.store.load() or {}
    return Callers(
        total=total,
        calls={alias: sum(o["calls"].get(alias, 0) for o in outcomes) for alias in aliases},
        seen={
            alias: {jwt for o in outcomes for jwt in o["jwts"].get(alias, [])} for alias in aliases
        },
        errors=[e for o in outcomes for e in o["errors"]],
        fetched={alias: stats["requests"].get(alias, 0) for alias in aliases},
        stored={alias: (doc.get("tokens") or {}).get(alias) or {} for alias in aliases},
    )
