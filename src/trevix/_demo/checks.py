"""The properties the demo checks, each a verdict with its text."""

from __future__ import annotations

import subprocess
import sys
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from trevix._common import parse_instant
from trevix._demo import DOWN, TOKEN_TTL, WAIT
from trevix._demo.interrupts import interrupts

if TYPE_CHECKING:
    from trevix.demo import _Setup


@dataclass
class Check:
    ok: bool
    text: str


@dataclass
class Report:
    checks: list[Check] = field(default_factory=list)

    def add(self, check: Check) -> None:
        self.checks.append(Check(bool(check.ok), check.text))

    @property
    def failed(self) -> int:
        return sum(not c.ok for c in self.checks)


def describe_processes(workers: int) -> str:
    """What ran: the worker processes and the demo's own."""
    return f"{workers} worker process{'' if workers == 1 else 'es'} and the demo's own"


def server_fetches(server: Any) -> int:
    """Token requests the server has seen so far, all systems together."""
    return sum(server.stats()["requests"].values())


def takes_file_locks() -> bool:
    """Whether the token manager takes file locks here (not on Windows)."""
    from trevix.auth.core import token_manager

    return bool(token_manager._FCNTL_AVAILABLE)


@dataclass
class Callers:
    """What the callers got, and what the server and the store say afterwards."""

    total: int  # get_token calls asked for, all processes together
    calls: dict[str, int]  # answered calls per alias
    seen: dict[str, set[str]]  # JWTs handed out per alias
    errors: list[str]
    fetched: dict[str, int]  # token requests the server saw per alias
    stored: dict[str, dict[str, Any]]  # the store's token record per alias

    def one_jwt(self, alias: str) -> bool:
        return self.seen[alias] == {self.stored[alias].get("jwt")}


def fetched_once(callers: Callers, threads: int, processes: int) -> Check:
    """Each system fetched once (once per process where there are no file locks)."""
    # Without file locks (Windows) only threads are serialised: one fetch per process at most.
    file_locks = takes_file_locks()
    most = 1 if file_locks else processes + 1
    answered = sum(callers.calls.values())
    errors = callers.errors
    return Check(
        not errors
        and answered == callers.total
        and all(1 <= n <= most for n in callers.fetched.values()),
        f"each system was fetched {'exactly once' if file_locks else 'at most once per process'} "
        f"for {answered} get_token calls "
        f"from {describe_processes(processes)}, {threads} threads each (server /stats: "
        + ", ".join(f"{a} {n}" for a, n in callers.fetched.items())
        + ")"
        + (f"; errors: {errors[:3]}" if errors else ""),
    )


def one_signed_jwt(setup: _Setup, callers: Callers) -> Check:
    """Every caller of a system got the stored JWT, signed by the server with the stored expiry."""
    from trevix.devserver import decode_jwt

    def signed_as_stored(alias: str) -> bool:
        record = callers.stored[alias]
        try:
            claims = decode_jwt(record["jwt"], setup.server.key)
            expires_at = parse_instant(record["expires_at"]).timestamp()
        except (KeyError, ValueError, TypeError):
            return False
        return claims.get("aud") == alias and abs(claims["exp"] - expires_at) <= 5

    return Check(
        all(callers.one_jwt(a) for a in setup.aliases)
        and all(signed_as_stored(a) for a in setup.aliases),
        "every caller of a system received the same JWT, signed by the server, "
        "expiring when the store says",
    )


def cached_for_another_process(setup: _Setup, callers: Callers) -> Check:
    """Another process (the command-line tool) finds the cached token without a request."""
    alias = setup.aliases[0]
    before = server_fetches(setup.server)
    proc: subprocess.Popen[str] | None = None
    try:
        with interrupts.held():  # the command runs with Ctrl-C blocked: we end it ourselves
            proc = subprocess.Popen(
                [sys.executable, "-m", "trevix", "--home", str(setup.home), "auth", "token", alias],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
        stdout, stderr = proc.communicate(timeout=WAIT)
    except BaseException:
        if proc is not None:
            proc.kill()
            proc.communicate()
        raise
    cli = subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)
    return Check(
        cli.returncode == 0
        and cli.stdout.strip() == callers.stored[alias].get("jwt")
        and server_fetches(setup.server) == before,
        f"another process ('trevix auth token {alias}') got the cached JWT without a request"
        + ("" if cli.returncode == 0 else f" (exit {cli.returncode}: {cli.stderr.strip()[-200:]})"),
    )


def check_token_verdict(inspected: dict[str, dict[str, Any]]) -> Check:
    """check_token: the fetched tokens valid with about their lifetime left, the unfetched one not."""
    fetched = [alias for alias in inspected if alias != DOWN]
    return Check(
        all(
            inspected[a]["valid"] and TOKEN_TTL - 60 < inspected[a]["expires_in"] <= TOKEN_TTL
            for a in fetched
        )
        and inspected[DOWN] == {"valid": False, "expires_in": 0},
        f"check_token: each fetched token is valid, with about {TOKEN_TTL} s left; "
        f"{DOWN}, never fetched, is not",
    )


@dataclass
class Refreshed:
    """refresh_all's result, with the server's counts and the store's tokens afterwards."""

    results: dict[str, str]
    requests: dict[str, int]  # token requests per system, refresh_all's included
    failed_before: int  # requests for DOWN the server failed before refresh_all
    failed_after: int
    jwts: dict[str, Any]  # the stored JWT per reachable alias


def refresh_all(setup: _Setup) -> Refreshed:
    failed_before = setup.server.stats()["failed"].get(DOWN, 0)
    results = setup.tm.refresh_all()
    stats = setup.server.stats()
    tokens = (setup.store.load() or {}).get("tokens") or {}
    return Refreshed(
        results=results,
        requests=stats["requests"],
        failed_before=failed_before,
        failed_after=stats["failed"].get(DOWN, 0),
        jwts={a: (tokens.get(a) or {}).get("jwt") for a in setup.aliases},
    )


def refresh_all_verdict(setup: _Setup, callers: Callers, refreshed: Refreshed) -> Check:
    """refresh_all: a new token for each reachable system; the down one's failure recorded."""
    aliases, results = setup.aliases, refreshed.results
    # The failure is recognised by its kind: an entry other than "ok", for the one request
    # the server failed; the texts are the module's own.
    down_recorded = (
        isinstance(results.get(DOWN), str)
        and results.get(DOWN) != "ok"
        and refreshed.failed_after == refreshed.failed_before + 1
    )
    return Check(
        all(results.get(a) == "ok" for a in aliases)
        and down_recorded
        and all(refreshed.requests.get(a) == callers.fetched[a] + 1 for a in aliases)
        and all(refreshed.jwts[a] != callers.stored[a].get("jwt") for a in aliases),
        f"refresh_all: a new token for each system that answers; {DOWN}'s failure recorded, "
        "the others unaffected",
    )


def stateless_fetch(setup: _Setup) -> Check:
    """A session id from the caller gives a fresh JWT; nothing is read or written locally."""
    from trevix.auth.exceptions import TokenFetchError
    from trevix.devserver import decode_jwt

    alias = setup.aliases[0]
    credentials = setup.store.path.read_bytes()
    before = setup.server.stats()["requests"].get(alias, 0)
    try:
        jwt = setup.tm.get_token_by_session(setup.session["session_id"], alias)
        ok = (
            decode_jwt(jwt, setup.server.key).get("aud") == alias
            and setup.store.path.read_bytes() == credentials
            and setup.server.stats()["requests"].get(alias) == before + 1
        )
    except (TokenFetchError, ValueError):
        ok = False
    return Check(
        ok,
        f"stateless: get_token_by_session gave a fresh JWT for {alias}; credentials file untouched",
    )


def unknown_session_refused(setup: _Setup) -> Check:
    """An unknown session id is refused: TokenFetchError, after the server rejected it."""
    from trevix.auth.exceptions import TokenFetchError

    alias = setup.aliases[0]
    rejected_before = setup.server.stats()["rejected"].get(alias, 0)
    try:
        setup.tm.get_token_by_session("no-such-session", alias)
        refused, text = False, "accepted"
    except TokenFetchError as exc:
        from trevix._tool.glosses import gloss

        english = gloss(str(exc))
        refused, text = True, f"{exc} ({english})" if english else str(exc)
    rejected = setup.server.stats()["rejected"].get(alias, 0) == rejected_before + 1
    return Check(refused and rejected, f"stateless: an unknown session is refused: {text}")
