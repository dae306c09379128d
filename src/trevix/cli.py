"""The ``trevix`` command-line tool: login sessions and JWTs of the backend systems.

Exit status: 0 success, 1 failure (one line on standard error), 2 usage error (a bad
argument or setting), 130 interrupted. ``TREVIX_DEBUG=1`` shows the traceback of an
unexpected failure. The token manager's messages are shown as the module words them, each
followed by an English gloss.
"""

from __future__ import annotations

import argparse
import getpass
import json
import os
import re
import signal
import sys
import textwrap
from collections.abc import Callable, Sequence
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple, NoReturn, TextIO

from trevix import __version__
from trevix._common import MAX_LIFETIME, REGISTRY_FILE, format_instant, parse_instant, print_table
from trevix._tool import environment
from trevix._tool.completion import names_a_system
from trevix._tool.glosses import gloss, refused_session

if TYPE_CHECKING:
    from trevix.auth.core.token_manager import TokenManager
    from trevix.auth.registry import SystemRegistry
    from trevix.auth.store import CredentialStore

__all__ = ["main", "build_parser"]

PROG = "trevix"
DEFAULT_SESSION_TTL = 24 * 3600
DEFAULT_DEV_PORT = 8765
# The variables the module reads its settings from at import (their defaults are the module's).
SETTINGS = (environment.REFRESH_THRESHOLD.name, environment.MAX_JWT_TTL.name)


class CommandError(Exception):
    """An expected failure: reported as one line on standard error, exit status 1."""


class UsageError(CommandError):
    """A bad argument or setting found after parsing: one line, exit status 2."""


# --------------------------------------------------------------------------- output


def _fail_line(message: str) -> None:
    # One line, whatever the message holds.
    text = " ".join(str(message).split()) or "failed"
    print(f"{PROG}: {text}", file=sys.stderr)


def _print_json(value: Any) -> None:
    print(json.dumps(value, ensure_ascii=False, indent=2, default=str))


def _glossed(text: str, endpoint: str = "") -> str:
    """A message as it stands, with the English gloss of the token manager's messages after it."""
    english = gloss(text, endpoint)
    return f"{text} ({english})" if english else text


def _describe(exc: BaseException) -> str:
    """The one line of an expected failure: a local fault named as such, else the message
    with its gloss."""
    from trevix._tool.faults import local_fault

    if isinstance(exc, CommandError):  # worded by the command already
        return str(exc)
    return local_fault(exc) or _glossed(str(exc))


def _fmt_left(seconds: float) -> str:
    seconds = int(seconds)
    if seconds < 120:
        return f"{seconds} s"
    minutes, _ = divmod(seconds, 60)
    hours, minutes = divmod(minutes, 60)
    if hours < 48:
        return f"{hours}h {minutes:02d}m" if hours else f"{minutes} min"
    return f"{hours // 24}d {hours % 24}h"


def _parse_instant(text: str) -> datetime:
    """ISO 8601 date and time; a trailing Z is read as UTC, no offset means UTC."""
    try:
        return parse_instant(text, lenient=True)
    except ValueError:
        raise CommandError(f"not an ISO 8601 date and time: {text!r}") from None


# ------------------------------------------------------------------ building parts


def _home(args: argparse.Namespace) -> Path | None:
    if args.home is not None:
        return Path(args.home)
    if environment.read(environment.HOME) == "":
        # As with --home "": an unset variable in a script must not mean the default home.
        raise UsageError(
            "TREVIX_HOME is set but empty; unset it to use ~/.trevix, or name a directory"
        )
    return None


def _store(
    args: argparse.Namespace, create: bool = False, read_only: bool = False
) -> CredentialStore:
    """The store of the home; only a command that stores something may ``create`` the home
    (a mistyped --home must not quietly start an empty one). A command that only reads
    opens it ``read_only``: nothing on disk changes, the home's mode included."""
    from trevix.auth.store import CredentialStore, default_home

    home = _home(args)
    if not create:
        where = (default_home() if home is None else home.expanduser()).absolute()
        if not os.path.exists(where):
            raise CommandError(
                f"there is no trevix home at {where}; "
                "log in with 'trevix auth login' to make it, or check --home and TREVIX_HOME"
            )
    return CredentialStore(home, read_only=read_only)


def _registry(store: CredentialStore) -> SystemRegistry:
    from trevix.auth.registry import SystemRegistry

    path = store.base_dir / REGISTRY_FILE
    # No registry file yet simply means no systems are configured (a link is not
    # followed but refused by the registry, so it is not taken for a missing file).
    if os.path.lexists(path):
        return SystemRegistry.from_file(path)
    registry = SystemRegistry()
    registry.path = path  # an unknown alias then says where systems are configured
    return registry


def _token_manager_class() -> type[TokenManager]:
    try:
        from trevix.auth.core.token_manager import TokenManager
    except ValueError as exc:
        # The module reads its settings at import and refuses a value that is not an integer.
        for name in SETTINGS:
            value = os.environ.get(name)
            if value is None:
                continue  # the module's own default is a whole number
            try:
                int(value)
            except ValueError:
                raise UsageError(
                    f"{name} must be a whole number of seconds, not {value!r}; fix or unset it"
                ) from None
        raise UsageError(f"bad setting ({', '.join(SETTINGS)}): {exc}") from None
    return TokenManager


class _Parts(NamedTuple):
    tm: TokenManager
    store: CredentialStore
    registry: SystemRegistry


def _manager(args: argparse.Namespace, read_only: bool = False) -> _Parts:
    token_manager = _token_manager_class()
    store = _store(args, read_only=read_only)
    registry = _registry(store)
    return _Parts(token_manager(store, registry), store, registry)


class _Snapshot:
    """A read-only view of one credential document, so that a report is made from one
    reading of the file even while another command logs out or in."""

    def __init__(self, store: CredentialStore) -> None:
        self.base_dir = store.base_dir
        self._doc = store.load()

    def load(self) -> Any:
        import copy

        return copy.deepcopy(self._doc)

    def save_token(self, system_key: str, jwt: str, expires_in: float) -> bool:  # pragma: no cover
        raise RuntimeError("a snapshot of the credentials is read-only")


def _session_state(tm: TokenManager, doc: Any) -> dict[str, Any]:
    from trevix.auth.exceptions import NotAuthenticatedError

    try:
        tm.get_session_id()
    except NotAuthenticatedError as exc:
        return {
            "logged_in": False,
            "usable": False,
            "expires_at": None,
            "expires_in": 0,
            "message": str(exc),
            "gloss": gloss(str(exc)),
        }
    expires_at = _parse_instant(doc["session_expires_at"])
    left = (expires_at - datetime.now(timezone.utc)).total_seconds()
    return {
        "logged_in": True,
        # by its expiry: whether the server still accepts it only a request can tell
        "usable": True,
        "expires_at": format_instant(expires_at),
        "expires_in": max(int(left), 0),
        "message": None,
        "gloss": None,
    }


# ------------------------------------------------------------------------ commands


# Blanks and control characters: a session id pasted with a stray blank or a line of a file
# read whole must not be stored as a session nobody has.
_NOT_IN_SESSION_ID = re.compile(r"[\s\x00-\x1f\x7f-\x9f]")


def _read_session_id() -> str:
    """The session id, from a hidden prompt on a terminal, else the first line of stdin."""
    stdin = sys.stdin
    if stdin is None:
        raise CommandError("no standard input to read the session id from")
    prompt = stdin.isatty()
    source = "at the prompt" if prompt else "on standard input"
    not_utf8 = CommandError(f"the session id {source} is not UTF-8 text; give it as UTF-8")
    try:
        if prompt:
            try:
                line: str | bytes = getpass.getpass("Session id: ")
            except EOFError:
                # Ctrl-D: the user chose not to answer.
                raise CommandError("login cancelled: no session id typed (end of input)") from None
        else:
            # Read bytes where there are any, so that the text is checked here and not
            # decoded by whatever the locale says (possibly into lone surrogates).
            buffer = getattr(stdin, "buffer", None)
            line = buffer.readline() if buffer is not None else stdin.readline()
        if isinstance(line, bytes):
            line = line.decode("utf-8")
        line.encode("utf-8")  # lone surrogates cannot be stored
    except UnicodeError:
        raise not_utf8 from None
    session_id = line.strip()
    if not session_id:
        raise CommandError(f"no session id given {source}")
    if _NOT_IN_SESSION_ID.search(session_id):
        raise CommandError(
            f"the session id {source} holds a blank or a control character; "
            "a session id is one word: give it alone"
        )
    return session_id


def _login_at_dev_server(url: str, expires_in: float | None) -> tuple[str, datetime]:
    import httpx

    body: dict[str, Any] = {} if expires_in is None else {"expires_in": expires_in}
    try:
        resp = httpx.post(url.rstrip("/") + "/login", json=body, timeout=10)
        resp.raise_for_status()
        reply = resp.json()
        return str(reply["session_id"]), _parse_instant(str(reply["expires_at"]))
    except httpx.HTTPStatusError as exc:
        raise CommandError(f"login at {url} failed: HTTP {exc.response.status_code}") from None
    except (httpx.HTTPError, ValueError, KeyError, TypeError) as exc:
        raise CommandError(f"login at {url} failed: {exc}") from None


_REFUSED_HINT = ": the login session was refused; log in again with 'trevix auth login'"


def _endpoint(record: Any) -> str:
    return f"{record['url']}{record['token_endpoint']}"


def _fetch_failed(exc: Exception, record: dict[str, Any]) -> CommandError:
    """The token manager's text, glossed with the endpoint it asked; a refused session says
    so. A store that could not save the token is named as the local fault it is."""
    from trevix._tool.faults import local_fault

    local = local_fault(exc)
    if local is not None:
        return CommandError(local)
    text = str(exc)
    line = _glossed(text, _endpoint(record))
    if refused_session(text):
        line += _REFUSED_HINT
    return CommandError(line)


def cmd_login(args: argparse.Namespace) -> int:
    now = datetime.now(timezone.utc)
    if args.expires_at is not None:
        expires_at = args.expires_at
        if expires_at <= now:
            raise UsageError(f"--expires-at lies in the past: {format_instant(expires_at)}")
        ttl: float | None = (expires_at - now).total_seconds()
    else:
        ttl = args.expires_in
    if args.dev_server:
        session_id, expires_at = _login_at_dev_server(args.dev_server, ttl)
    else:
        session_id = _read_session_id()
        if args.expires_at is None:  # an end given as such is stored as given, not via a lifetime
            expires_at = now + timedelta(seconds=DEFAULT_SESSION_TTL if ttl is None else ttl)
    store = _store(args, create=True)
    store.save_session(session_id, expires_at)
    left = (expires_at - datetime.now(timezone.utc)).total_seconds()
    print(f"Logged in: session valid until {format_instant(expires_at)} ({_fmt_left(left)} left)")
    return 0


def cmd_logout(args: argparse.Namespace) -> int:
    store = _store(args)
    doc = store.load()
    store.clear()
    if doc and doc.get("session_id"):
        print("Logged out: session and tokens removed.")
    else:
        print("Not logged in: there was no session to remove.")
    return 0


def _system_row(tm: TokenManager, store_doc: dict[str, Any], record: Any) -> dict[str, Any]:
    alias, key = record["alias"], record["system_key"]
    token = (store_doc.get("tokens") or {}).get(key)
    row: dict[str, Any] = {
        "alias": alias,
        "system_key": key,
        "state": "none",
        "expires_in": 0,
        "expires_at": None,
        "api_url": record.get("api_url"),
    }
    if not token:
        return row
    try:
        row["state"] = tm.token_status(token)
        row["expires_in"] = tm.check_token(alias)["expires_in"]
    except (TypeError, ValueError, AttributeError, OverflowError):
        row["state"] = "unreadable"
        return row
    if isinstance(token.get("expires_at"), str):
        try:
            row["expires_at"] = format_instant(_parse_instant(token["expires_at"]))
        except CommandError:
            pass
    return row


def cmd_status(args: argparse.Namespace) -> int:
    from trevix.auth.exceptions import RegistryError
    from trevix.auth.registry import SystemRegistry

    token_manager = _token_manager_class()
    store = _store(args, read_only=True)
    # A registry that cannot be read does not hide the session: it is reported after it.
    registry_error: str | None = None
    try:
        registry = _registry(store)
    except (RegistryError, OSError) as exc:
        registry, registry_error = SystemRegistry(), _describe(exc)
    # One reading of the file for the whole report: a logout or login running meanwhile
    # shows as before or after, never half of each.
    snapshot = _Snapshot(store)
    tm = token_manager(snapshot, registry)
    doc = snapshot.load() or {}
    session = _session_state(tm, doc)
    systems = [_system_row(tm, doc, record) for record in registry.list_all()]
    code = 0 if session["usable"] and registry_error is None else 1
    if args.json:
        _print_json(
            {
                "home": str(store.base_dir),
                "session": session,
                "systems": systems,
                "registry_error": registry_error,
            }
        )
        return code
    print(f"Home:    {store.base_dir}")
    if session["usable"]:
        print(
            f"Session: valid until {session['expires_at']} by its expiry "
            f"({_fmt_left(session['expires_in'])} left)"
        )
    else:
        print(f"Session: {_glossed(session['message'])}")
    if registry_error is not None:
        sys.stdout.flush()
        _fail_line(registry_error)
        return code
    if not systems:
        print(
            "Systems: none registered; add one with: trevix system add ALIAS --url URL "
            f"(kept in {store.base_dir / REGISTRY_FILE})"
        )
        return code
    print()
    rows = [
        [
            s["alias"],
            s["system_key"],
            s["state"],
            _fmt_left(s["expires_in"]) if s["expires_in"] else "-",
        ]
        for s in systems
    ]
    headers = ["ALIAS", "SYSTEM", "TOKEN", "LEFT"]
    if any(s["api_url"] for s in systems):  # the API column only where a system has one
        headers.append("API")
        for row, s in zip(rows, systems):
            row.append(s["api_url"] or "-")
    print_table(headers, rows, sys.stdout)
    return code


def cmd_token(args: argparse.Namespace) -> int:
    from trevix.auth.exceptions import TokenFetchError

    parts = _manager(args)
    try:
        jwt = parts.tm.get_token(args.alias)
    except TokenFetchError as exc:
        # The store's error, where it failed to save, stays the context of the report.
        raise _fetch_failed(exc, parts.registry.get(args.alias)) from exc.__context__
    except TypeError as exc:
        # The stored record holds something other than text (its backend misbehaved).
        raise CommandError(
            f"{args.alias}: stored token is unusable ({exc}); run: trevix auth refresh {args.alias}"
        )
    if not jwt:
        raise CommandError(f"{args.alias}: the token endpoint gave no JWT")
    print(jwt)
    return 0


class _TokenState(NamedTuple):
    session: str  # "ok", "none" (not logged in) or "expired"
    token: str  # "valid", "needs_refresh", "expired", "none" (no token yet) or "unreadable"
    reason: str  # what the text form says in parentheses; empty when there is nothing to say


def _token_state(parts: _Parts, alias: str) -> _TokenState:
    """Why the token of ``alias`` is not valid, or how soon it needs a refresh."""
    from trevix.auth.exceptions import NotAuthenticatedError

    doc = parts.store.load() or {}
    token = (doc.get("tokens") or {}).get(parts.registry.get(alias)["system_key"])
    try:
        parts.tm.get_session_id()
        session, session_text = "ok", ""
    except NotAuthenticatedError:
        if doc.get("session_id"):
            session, session_text = "expired", "the login session has expired"
        else:
            session, session_text = "none", "not logged in"
    if not token:
        reason = session_text or f"no token yet; 'trevix auth token {alias}' fetches one"
        return _TokenState(session, "none", reason)
    state: str
    try:
        state = parts.tm.token_status(token)
    except (TypeError, ValueError, AttributeError, OverflowError):
        state = "unreadable"
    text = {
        "expired": "the token has expired",
        "needs_refresh": "needs refresh: the next 'trevix auth token' fetches a new one",
        "unreadable": "the stored token is unreadable",
    }.get(state, "")
    return _TokenState(session, state, "; ".join(t for t in (text, session_text) if t))


def cmd_check(args: argparse.Namespace) -> int:
    parts = _manager(args, read_only=True)
    result = parts.tm.check_token(args.alias)
    state = _token_state(parts, args.alias)
    if args.json:
        _print_json(
            {
                **result,
                "session": state.session,
                "token": state.token,
                "reason": state.reason or None,
            }
        )
    else:
        if result["valid"]:
            line = f"{args.alias}: valid, {_fmt_left(result['expires_in'])} left"
        else:
            line = f"{args.alias}: not valid"
        print(f"{line} ({state.reason})" if state.reason else line)
    return 0 if result["valid"] else 1


def _refresh_all(parts: _Parts, as_json: bool) -> int:
    """Every system's outcome as the module words it, each failure glossed with the endpoint
    it asked and the hints of 'auth token'."""
    from trevix._tool.faults import local_fault, remedy

    failures: dict[str, BaseException] = {}
    base = type(parts.tm)

    class Recording(base):  # type: ignore[valid-type,misc]
        # refresh_all fetches through the instance's _fetch_token: this sees each failure.
        def _fetch_token(self, system_key: str, url: str, endpoint: str) -> str:
            try:
                return base._fetch_token(self, system_key, url, endpoint)
            except Exception as exc:
                failures[system_key] = exc
                raise

    results = Recording(parts.store, parts.registry).refresh_all()
    if not results:
        raise CommandError(
            f"no systems registered in {parts.store.base_dir / REGISTRY_FILE}; "
            "add one with: trevix system add ALIAS --url URL"
        )
    report: dict[str, dict[str, Any]] = {}
    for alias, outcome in results.items():
        english: str | None = None
        if outcome != "ok":
            record = parts.registry.get(alias)
            exc = failures.get(record["system_key"])
            if exc is not None and local_fault(exc) is not None:
                # The module's text holds the store's words already: say where, and what to do.
                english = "failed on this machine, not at the token endpoint"
                hint = remedy(exc)
                english += f"; {hint}" if hint else ""
            else:
                english = gloss(outcome, _endpoint(record))
                if english and refused_session(outcome):
                    english += _REFUSED_HINT
        report[alias] = {"result": outcome, "gloss": english}
    if as_json:
        _print_json(report)
    else:
        for alias, entry in report.items():
            line = f"{alias}: {entry['result']}"
            print(f"{line} ({entry['gloss']})" if entry["gloss"] else line)
    return 0 if all(outcome == "ok" for outcome in results.values()) else 1


def cmd_refresh(args: argparse.Namespace) -> int:
    parts = _manager(args)
    tm = parts.tm
    if args.all:
        return _refresh_all(parts, args.json)
    from trevix.auth.exceptions import TokenFetchError

    try:
        tm.refresh_token(args.alias)
    except TokenFetchError as exc:
        raise _fetch_failed(exc, parts.registry.get(args.alias)) from exc.__context__
    if args.json:
        _print_json({args.alias: {"result": "ok", "gloss": None}})
    else:
        print(f"{args.alias}: ok")
    return 0


def cmd_dev_server(args: argparse.Namespace) -> int:
    from trevix.devserver import API_BASE, TOKEN_ENDPOINT, WHOAMI, DevServer

    key: bytes | None = None
    if args.secret_file:
        try:
            key = Path(args.secret_file).read_bytes().strip()
        except OSError as exc:
            raise CommandError(f"cannot read {args.secret_file}: {exc.strerror or exc}") from None
    elif environment.read(environment.DEV_SECRET):
        key = os.environ[environment.DEV_SECRET.name].encode("utf-8")
    if key is not None and len(key) < 16:
        raise CommandError("the signing key must be at least 16 bytes long")

    def log(line: str) -> None:
        print(line, file=sys.stderr, flush=True)

    try:
        server = DevServer(
            args.host,
            args.port,
            key=key,
            latency=args.latency,
            failure_rate=args.failure_rate,
            token_ttl=args.token_ttl,
            session_ttl=args.session_ttl,
            down_systems=args.down,
            log=log if args.verbose else None,
        )
    except ValueError as exc:
        raise CommandError(str(exc)) from None
    except OSError as exc:
        raise CommandError(
            f"cannot listen on {args.host}:{args.port}: {exc.strerror or exc}"
        ) from None

    # SIGTERM stops the server as cleanly as Ctrl-C does; Ctrl-C exits 130 (interrupted),
    # SIGTERM, the ordinary way to stop a service, exits 0.
    previous = signal.getsignal(signal.SIGTERM)
    in_main_thread = _in_main_thread()
    if in_main_thread:
        signal.signal(signal.SIGTERM, _raise_terminated)
    interrupted = False
    try:
        if server.host not in ("127.0.0.1", "::1", "localhost"):
            print(
                f"{PROG}: warning: serving beyond loopback on {server.host}; anyone who can reach it gets tokens",
                file=sys.stderr,
            )
        print(f"trevix dev-server listening on {server.url}")
        print(f"  login:  POST {server.url}/login")
        print(f"  tokens: POST {server.url}/<system>{TOKEN_ENDPOINT}")
        print(f"  stats:  GET  {server.url}/stats")
        print(f"  API:    GET  {server.url}/<system>{API_BASE}{WHOAMI} (Authorization: Bearer JWT)")
        print("Register a system of this server (any name will do) and log in there:")
        print(
            f"  trevix system add mirel --url {server.system_url('mirel')}"
            f" --api-url {server.api_url('mirel')}"
        )
        print(f"  trevix auth login --dev-server {server.url}")
        print("Press Ctrl-C to stop.", flush=True)
        try:
            server.serve_forever()
        except _Terminated:
            pass
        except KeyboardInterrupt:
            interrupted = True
    finally:
        server.stop()
        if in_main_thread:
            signal.signal(signal.SIGTERM, previous)
    print("trevix dev-server stopped.", flush=True)
    if interrupted:
        raise KeyboardInterrupt  # "trevix: interrupted", exit status 130, as every command
    return 0


class _Terminated(KeyboardInterrupt):
    """SIGTERM: stops what Ctrl-C stops, but is a request, not an interruption."""


def _raise_terminated(signum: int, frame: object) -> NoReturn:
    raise _Terminated


def _in_main_thread() -> bool:
    import threading

    return threading.current_thread() is threading.main_thread()


def cmd_demo(args: argparse.Namespace) -> int:
    from trevix.demo import run_demo

    return run_demo(
        threads=args.threads,
        processes=args.processes,
        latency=args.latency,
        keep_home=args.keep_home,
    )


def _registry_path(args: argparse.Namespace, create: bool) -> Path:
    return _store(args, create=create).base_dir / REGISTRY_FILE


def cmd_system_add(args: argparse.Namespace) -> int:
    from trevix._tool.systems_file import NewSystemError, SystemsFileError, add_system

    record = {
        "alias": args.alias,
        "system_key": args.alias if args.system_key is None else args.system_key,
        "url": args.url,
        "token_endpoint": args.token_endpoint,
    }
    if args.api_url is not None:
        record["api_url"] = args.api_url
    path = _registry_path(args, create=True)
    try:
        add_system(path, record)
    except NewSystemError as exc:
        raise UsageError(str(exc)) from None
    except SystemsFileError as exc:
        raise CommandError(str(exc)) from None
    print(f"Added {args.alias}: tokens from {record['url']}{record['token_endpoint']}")
    return 0


def cmd_system_remove(args: argparse.Namespace) -> int:
    from trevix._tool.systems_file import SystemsFileError, remove_system

    path = _registry_path(args, create=False)
    try:
        remove_system(path, args.alias)
    except SystemsFileError as exc:
        raise CommandError(str(exc)) from None
    # Its stored token goes with the next logout; until then 'auth status' no longer lists it.
    print(f"Removed {args.alias} from {path}")
    return 0


def cmd_system_list(args: argparse.Namespace) -> int:
    registry = _registry(_store(args, read_only=True))
    records = registry.list_all()
    if args.json:
        _print_json(records)
        return 0
    if not records:
        print("No systems registered; add one with: trevix system add ALIAS --url URL")
        return 0
    headers = ["ALIAS", "SYSTEM", "TOKEN ENDPOINT"]
    rows = [[r["alias"], r["system_key"], _endpoint(r)] for r in records]
    if any(r.get("api_url") for r in records):
        headers.append("API")
        for row, r in zip(rows, records):
            row.append(r.get("api_url") or "-")
    print_table(headers, rows, sys.stdout)
    return 0


def cmd_help(args: argparse.Namespace) -> int:
    topic = args.topic
    if topic == ["environment"]:
        print(environment.environment_help(), end="")
        return 0
    parser = args.root_parser
    for word in topic:
        commands = _commands_of(parser)
        if word not in commands:
            known = (
                ", ".join(["environment", *commands])
                if parser is args.root_parser
                else ", ".join(commands)
            )
            raise UsageError(f"no help on {' '.join(topic)!r}; known: {known}")
        parser = commands[word]
    parser.print_help()
    return 0


def cmd_completion(args: argparse.Namespace) -> int:
    from trevix._tool.completion import script

    print(script(args.root_parser, args.shell), end="")
    return 0


def _commands_of(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    """The subcommands of ``parser`` by name (none for a leaf)."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


# -------------------------------------------------------------------------- parser


def _number(
    convert: Callable[[str], Any], unreadable: str, *rules: tuple[Callable[[Any], bool], str]
) -> Callable[[str], Any]:
    """An argument type: ``convert`` the text, then check each (test, problem) rule in turn."""

    def parse(text: str) -> Any:
        try:
            value = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{unreadable}: {text!r}") from None
        for holds, problem in rules:
            if not holds(value):
                raise argparse.ArgumentTypeError(f"{problem}: {text!r}")
        return value

    return parse


_POSITIVE = (lambda v: v > 0, "must be positive")
_FINITE_NON_NEGATIVE = (lambda v: 0 <= v < float("inf"), "must be a finite number >= 0")  # not NaN
_positive_int = _number(int, "not an integer", _POSITIVE)
_lifetime = _number(
    int,
    "not an integer",
    _POSITIVE,
    (lambda v: v <= MAX_LIFETIME, f"at most {MAX_LIFETIME} seconds (100 years)"),
)
_seconds = _number(float, "not a number", _FINITE_NON_NEGATIVE)
_rate = _number(
    float, "not a number", _FINITE_NON_NEGATIVE, (lambda v: v <= 1, "must lie between 0 and 1")
)
_port = _number(int, "not a port number", (lambda v: 0 <= v <= 65535, "not a port number"))


def version_lines() -> list[str]:
    """What a bug report needs to say: the package, the interpreter and the native core."""
    import importlib
    import platform

    lines = [f"{PROG} {__version__}", f"{platform.python_implementation()} {sys.version}"]
    try:
        build = importlib.import_module("trevix._build_info")
    except ImportError:
        return [*lines, "native core: unknown (no build information)"]
    built_for = ".".join(map(str, build.PYTHON_MINOR))
    if build.PORTABLE_CORE:
        core = f"portable core (public C API only), built for {built_for}"
    else:
        core = f"guarded core for CPython {built_for} (exact-version internals)"
    if build.FREE_THREADED:
        core += ", free-threaded build"
    return [*lines, f"native core: {core}"]


class _Version(argparse.Action):
    """--version: several lines, as they are (argparse's own action rewraps its text)."""

    def __init__(self, option_strings: Sequence[str], dest: str, help: str | None = None) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, help=help)

    def __call__(self, parser: argparse.ArgumentParser, *args: object) -> NoReturn:
        print("\n".join(version_lines()))
        parser.exit()


def _instant(text: str) -> datetime:
    try:
        value = _parse_instant(text)
    except CommandError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    try:
        value.astimezone(timezone.utc)
    except OverflowError:
        raise argparse.ArgumentTypeError(f"out of range (no UTC equivalent): {text!r}") from None
    return value


def _home_dir(text: str) -> str:
    if not text:
        # An unset variable in a script ("--home $DIR") must not mean the default home.
        raise argparse.ArgumentTypeError("must not be empty")
    return text


Commands = Any  # what ArgumentParser.add_subparsers returns
_WIDTH = 79


class _Parser(argparse.ArgumentParser):
    """A parser whose usage errors show the usage of the command they concern."""

    def parse_args(  # type: ignore[override]
        self, args: Sequence[str] | None = None, namespace: argparse.Namespace | None = None
    ) -> argparse.Namespace:
        parsed, extras = self.parse_known_args(args, namespace)
        if extras:
            # argparse leaves a subcommand's unknown arguments to the top parser.
            parser: argparse.ArgumentParser = getattr(parsed, "command_parser", self)
            parser.error(f"unrecognized arguments: {' '.join(extras)}")
        return parsed


def _global_options(json_output: bool) -> argparse.ArgumentParser:
    """The options every command takes after its name as well as before (defaults left to
    the top parser, so that one given before the command is not undone)."""
    options = argparse.ArgumentParser(add_help=False)
    options.add_argument(
        "--home",
        metavar="DIR",
        type=_home_dir,
        default=argparse.SUPPRESS,
        help="trevix home directory (default: $TREVIX_HOME, else ~/.trevix)",
    )
    if json_output:
        options.add_argument(
            "--json", action="store_true", default=argparse.SUPPRESS, help="print JSON"
        )
    return options


def _paragraph(text: str) -> str:
    return textwrap.fill(text, _WIDTH) if text else ""


def _command(
    commands: Commands,
    name: str,
    func: Callable[[argparse.Namespace], int] | None,
    help: str,
    exits: str,
    details: str = "",
    examples: Sequence[str] = (),
    json_output: bool = False,
) -> argparse.ArgumentParser:
    """A command: ``help`` is its line in the list above it and the first line of its own
    help, which ends with the ``details``, its ``examples`` (each "command  # comment") and
    what its exit statuses mean. ``json_output``: it takes --json."""
    epilog = [
        _paragraph(details),
        "Examples:\n" + "\n".join(f"  {line}" for line in examples) if examples else "",
        _paragraph(f"Exit status: {exits}, 2 usage error, 130 interrupted."),
    ]
    p: argparse.ArgumentParser = commands.add_parser(
        name,
        help=help,
        description=help[0].upper() + help[1:] + ".",
        epilog="\n\n".join(part for part in epilog if part),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        parents=[_global_options(json_output)],
    )
    p.set_defaults(func=func, command_parser=p, json_output=json_output)
    return p


def _group(commands: Commands, name: str, help: str, examples: Sequence[str]) -> Commands:
    """A command that only holds others (``auth``, ``system``)."""
    p: argparse.ArgumentParser = commands.add_parser(
        name,
        help=help,
        description=help[0].upper() + help[1:] + ".",
        epilog="Examples:\n" + "\n".join(f"  {line}" for line in examples),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        parents=[_global_options(False)],
    )
    p.set_defaults(command_parser=p)
    return p.add_subparsers(dest=f"{name}_command", metavar="ACTION", required=True)


def build_parser() -> argparse.ArgumentParser:
    """trevix [--home DIR] {auth ..., system ..., dev-server, demo, completion, help}"""
    parser = _Parser(
        prog=PROG,
        description="Login sessions and JWTs of trevix backend systems.",
        epilog="Examples:\n"
        "  trevix demo                             # see it work, on this machine only\n"
        "  trevix system add mirel --url https://mirel.example.net\n"
        "  my-login-tool | trevix auth login       # store a session id\n"
        '  curl -H "Authorization: Bearer $(trevix auth token mirel)" ...\n'
        "\n"
        "More: trevix help environment, trevix COMMAND --help",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--version",
        action=_Version,
        help="show the version, the Python it runs on and which native core was built; exit",
    )
    parser.add_argument(
        "--home",
        metavar="DIR",
        type=_home_dir,
        help="trevix home directory (default: $TREVIX_HOME, else ~/.trevix); "
        "also accepted after the command",
    )
    parser.add_argument(
        "--json",
        action="store_true",
        help="print JSON (status, check, refresh, system list); also accepted after the command",
    )
    parser.set_defaults(root_parser=parser, json_output=False)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    actions = _group(
        commands,
        "auth",
        "log in and out, get and check tokens",
        ["trevix auth login --dev-server http://127.0.0.1:8765", "trevix auth status"],
    )
    _add_login(actions)
    _add_status(actions)
    _add_token(actions)
    _add_check(actions)
    _add_refresh(actions)
    _add_logout(actions)

    systems = _group(
        commands,
        "system",
        "register, list and remove backend systems",
        ["trevix system add mirel --url https://mirel.example.net", "trevix system list"],
    )
    _add_system_add(systems)
    _add_system_list(systems)
    _add_system_remove(systems)

    _add_dev_server(commands)
    _add_demo(commands)
    _add_completion(commands)
    _add_help(commands)
    return parser


def _add_login(actions: Commands) -> None:
    p = _command(
        actions,
        "login",
        cmd_login,
        "import a login session (session id from stdin or a hidden prompt)",
        "0 stored, 1 failure (or Ctrl-D at the prompt)",
        "Store a login session for this home. The session id is read from standard "
        "input, or from a hidden prompt on a terminal; it is never taken from the command line.",
        [
            "my-login-tool | trevix auth login      # the session id on standard input",
            "trevix auth login --expires-in 3600    # type it at a hidden prompt",
            "trevix auth login --dev-server http://127.0.0.1:8765",
        ],
    )
    when = p.add_mutually_exclusive_group()
    when.add_argument(
        "--expires-at",
        metavar="ISO",
        type=_instant,
        help="end of the session, ISO 8601 (no offset means UTC)",
    )
    when.add_argument(
        "--expires-in",
        metavar="SECONDS",
        type=_lifetime,
        help=f"session lifetime in seconds (default {DEFAULT_SESSION_TTL})",
    )
    p.add_argument(
        "--dev-server", metavar="URL", help="create the session at a trevix dev-server instead"
    )


def _add_status(actions: Commands) -> None:
    _command(
        actions,
        "status",
        cmd_status,
        "the session and each system's token",
        "0 a usable session (unexpired by its clock), 1 none (logged out or expired), "
        "an unreadable systems.toml or a failure",
        examples=[
            "trevix auth status",
            "trevix auth status >/dev/null || trevix auth login",
            "trevix auth status --json",
        ],
        json_output=True,
    )


def _add_token(actions: Commands) -> None:
    p = _command(
        actions,
        "token",
        cmd_token,
        "print the JWT of a system (fetched when needed)",
        "0 printed, 1 failure",
        examples=['curl -H "Authorization: Bearer $(trevix auth token mirel)" URL'],
    )
    names_a_system(p.add_argument("alias", help="system alias"))


def _add_check(actions: Commands) -> None:
    p = _command(
        actions,
        "check",
        cmd_check,
        "is the stored token still valid, and for how long (no request)",
        "0 valid, 1 not valid or a failure",
        examples=["trevix auth check mirel || trevix auth refresh mirel"],
        json_output=True,
    )
    names_a_system(p.add_argument("alias", help="system alias"))


def _add_refresh(actions: Commands) -> None:
    p = _command(
        actions,
        "refresh",
        cmd_refresh,
        "fetch a new token for one system, or for all",
        "0 every fetch succeeded, 1 any failed (or no system is registered)",
        examples=["trevix auth refresh mirel", "trevix auth refresh --all --json"],
        json_output=True,
    )
    target = p.add_mutually_exclusive_group(required=True)
    names_a_system(target.add_argument("alias", nargs="?", help="system alias"))
    target.add_argument("--all", action="store_true", help="every registered system")


def _add_logout(actions: Commands) -> None:
    _command(
        actions,
        "logout",
        cmd_logout,
        "remove the session and every stored token",
        "0 logged out (also when there was no session), 1 failure",
        examples=["trevix auth logout"],
    )


def _add_system_add(systems: Commands) -> None:
    from trevix.devserver import TOKEN_ENDPOINT

    p = _command(
        systems,
        "add",
        cmd_system_add,
        "register a backend system in this home's systems.toml",
        "0 added, 1 the file cannot be changed, 2 the system is refused",
        "The new system is appended as one [[systems]] table; the rest of the file, its "
        "comments and keys included, stays as it is. The system is checked as the registry "
        "checks it when it reads the file. Makes the home when there is none.",
        [
            "trevix system add mirel --url https://mirel.example.net",
            "trevix system add crm --url https://crm.example.net --token-endpoint /auth/jwt",
            "trevix system add mirel --url http://127.0.0.1:8765/mirel "
            "--api-url http://127.0.0.1:8765/mirel/api",
        ],
    )
    p.add_argument("alias", help="the name you type for the system")
    p.add_argument("--url", required=True, help="base URL of the system (http:// or https://)")
    p.add_argument(
        "--token-endpoint",
        metavar="PATH",
        default=TOKEN_ENDPOINT,
        help=f"token request path, appended to the URL (default {TOKEN_ENDPOINT})",
    )
    p.add_argument(
        "--system-key",
        metavar="KEY",
        help="names the stored token and the lock file (default: the alias)",
    )
    p.add_argument("--api-url", metavar="URL", help="base URL of the system's own API (optional)")


def _add_system_list(systems: Commands) -> None:
    _command(
        systems,
        "list",
        cmd_system_list,
        "the registered systems",
        "0 listed, 1 failure (such as an unreadable systems.toml)",
        examples=["trevix system list", "trevix system list --json"],
        json_output=True,
    )


def _add_system_remove(systems: Commands) -> None:
    p = _command(
        systems,
        "remove",
        cmd_system_remove,
        "remove a system from this home's systems.toml",
        "0 removed, 1 not registered or the file cannot be changed",
        "The system's table goes; the rest of the file stays as it is.",
        ["trevix system remove mirel"],
    )
    names_a_system(p.add_argument("alias", help="system alias"))


def _add_completion(commands: Commands) -> None:
    p = _command(
        commands,
        "completion",
        cmd_completion,
        "print a shell completion script (bash, zsh or fish)",
        "0 printed",
        examples=[
            'eval "$(trevix completion bash)"                 # in ~/.bashrc',
            'trevix completion zsh > "${fpath[1]}/_trevix"    # zsh',
            "trevix completion fish > ~/.config/fish/completions/trevix.fish",
        ],
    )
    p.add_argument("shell", choices=("bash", "zsh", "fish"), help="the shell")


def _add_help(commands: Commands) -> None:
    p = _command(
        commands,
        "help",
        cmd_help,
        "help on a command, or on a topic: environment",
        "0 shown",
        examples=["trevix help environment", "trevix help auth login"],
    )
    p.add_argument("topic", nargs="*", metavar="TOPIC", help="'environment' or a command")


def _add_dev_server(commands: Commands) -> None:
    p = _command(
        commands,
        "dev-server",
        cmd_dev_server,
        "run a local token endpoint for development",
        "0 stopped by SIGTERM, 1 failure (such as a port in use)",
        "A local token endpoint: POST /login, POST /<system>/api/auth/token, GET /stats, "
        "and a small API for each system, GET /<system>/api/whoami, which answers with the "
        "claims of the caller's JWT. The signing key is read from --secret-file or "
        "$TREVIX_DEV_SECRET, else made at random. Ctrl-C stops it (interrupted), and so "
        "does SIGTERM.",
        [
            "trevix dev-server --port 8765 --down ledger",
            "trevix system add mirel --url http://127.0.0.1:8765/mirel",
            "trevix auth login --dev-server http://127.0.0.1:8765",
        ],
    )
    p.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    p.add_argument(
        "--port",
        type=_port,
        default=DEFAULT_DEV_PORT,
        help=f"port (default {DEFAULT_DEV_PORT}; 0 picks a free one)",
    )
    p.add_argument(
        "--latency", type=_seconds, default=0.0, metavar="SECONDS", help="delay every token reply"
    )
    p.add_argument(
        "--failure-rate",
        type=_rate,
        default=0.0,
        metavar="RATE",
        help="share of token requests answered with 503 (0 to 1)",
    )
    p.add_argument(
        "--down",
        action="append",
        default=[],
        metavar="SYSTEM",
        help="answer every token request of SYSTEM with 503 (repeatable)",
    )
    p.add_argument(
        "--token-ttl",
        type=_lifetime,
        default=3600,
        metavar="SECONDS",
        help="lifetime of issued JWTs (default 3600)",
    )
    p.add_argument(
        "--session-ttl",
        type=_lifetime,
        default=3600,
        metavar="SECONDS",
        help="lifetime of sessions made by POST /login (default 3600)",
    )
    p.add_argument("--secret-file", metavar="PATH", help="file holding the HS256 signing key")
    p.add_argument("--verbose", "-v", action="store_true", help="log every request on stderr")


def _add_demo(commands: Commands) -> None:
    p = _command(
        commands,
        "demo",
        cmd_demo,
        "show concurrent token fetching end to end (temporary home, local server)",
        "0 every property held, 1 any did not",
        "Nothing outside a temporary home changes; the home is removed at the end.",
        ["trevix demo", "trevix demo --threads 8 --processes 1 --keep-home"],
    )
    p.add_argument(
        "--threads", type=_positive_int, default=24, help="threads per process (default 24)"
    )
    p.add_argument(
        "--processes",
        type=_positive_int,
        default=3,
        help="worker processes besides the demo's own (default 3)",
    )
    p.add_argument(
        "--latency",
        type=_seconds,
        default=0.3,
        metavar="SECONDS",
        help="token endpoint latency (default 0.3)",
    )
    p.add_argument(
        "--keep-home", action="store_true", help="keep the temporary home and print its path"
    )


# ---------------------------------------------------------------------------- main


def _expected_errors() -> tuple[type[BaseException], ...]:
    from trevix.auth.exceptions import AuthError

    # Every error the library raises on purpose derives from AuthError (see its module);
    # OSError is what the system itself reports.
    return (CommandError, AuthError, OSError)


def _make_printable(stream: TextIO) -> None:
    """Keep messages in any language from failing on a narrow console encoding."""
    encoding = getattr(stream, "encoding", None) or "ascii"
    try:
        "失败".encode(encoding)
    except (LookupError, UnicodeEncodeError):
        reconfigure: Callable[..., None] | None = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


def main(argv: Sequence[str] | None = None) -> int:
    """Run the tool with ``argv`` (default: the process arguments); returns the exit status."""
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            _make_printable(stream)
    try:
        args = build_parser().parse_args(argv)
        if args.json and not args.json_output:
            args.command_parser.error("--json: this command has no JSON output")
        func: Callable[[argparse.Namespace], int] = args.func
        _token_manager_class()  # every command refuses a bad setting the same way
        return func(args)
    except KeyboardInterrupt:
        # On a terminal the line starts after the echoed ^C.
        stderr = sys.stderr
        if stderr is not None:
            start = "\n" if getattr(stderr, "isatty", lambda: False)() else ""
            print(f"{start}{PROG}: interrupted", file=stderr)
        return 130
    except UsageError as exc:
        _fail_line(str(exc))
        return 2
    except _expected_errors() as exc:
        _fail_line(_describe(exc))
        return 1
    except Exception as exc:
        # Anything else is a fault (a damaged credentials file edited by hand, say); still one
        # line, unless the traceback is asked for.
        if environment.read(environment.DEBUG):
            raise
        _fail_line(f"error: {type(exc).__name__}: {exc} (set TREVIX_DEBUG=1 for details)")
        return 1
