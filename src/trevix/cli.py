"""The ``trevix`` command-line tool: login sessions and JWTs of the backend systems.

Exit status: 0 success, 1 failure (one line on standard error), 2 usage error (a bad
argument or setting), 130 interrupted. ``TREVIX_DEBUG=1`` shows the traceback of an
unexpected failure.
"""

from __future__ import annotations

import argparse
import getpass
import json
import os
import signal
import sys
from collections.abc import Callable, Sequence
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple, NoReturn, TextIO

from trevix import __version__
from trevix._common import MAX_LIFETIME, REGISTRY_FILE, format_instant, parse_instant, print_table

if TYPE_CHECKING:
    from trevix.auth.core.token_manager import TokenManager
    from trevix.auth.registry import SystemRegistry
    from trevix.auth.store import CredentialStore

__all__ = ["main", "build_parser"]

PROG = "trevix"
DEFAULT_SESSION_TTL = 24 * 3600
DEFAULT_DEV_PORT = 8765
# The variables the module reads its settings from at import (their defaults are the module's).
SETTINGS = ("TREVIX_REFRESH_THRESHOLD", "TREVIX_MAX_JWT_TTL")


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
    print(json.dumps(value, ensure_ascii=False, indent=2))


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
    return None if args.home is None else Path(args.home)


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
    }


# ------------------------------------------------------------------------ commands


def _read_session_id() -> str:
    """The session id, from a hidden prompt on a terminal, else the first line of stdin."""
    stdin = sys.stdin
    if stdin is None:
        raise CommandError("no standard input to read the session id from")
    not_utf8 = CommandError("the session id on standard input is not UTF-8 text; give it as UTF-8")
    try:
        if stdin.isatty():
            line: str | bytes = getpass.getpass("Session id: ")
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
        raise CommandError("no session id given on standard input")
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


def _fetch_failed(exc: Exception, record: dict[str, Any]) -> CommandError:
    """The token manager's text, with the endpoint it asked; a refused session says so."""
    import httpx

    line = f"{exc} (token endpoint {record['url']}{record['token_endpoint']})"
    cause = exc.__cause__ or exc.__context__
    if isinstance(cause, httpx.HTTPStatusError) and cause.response.status_code in (401, 403):
        line += ": the login session was refused; log in again with 'trevix auth login'"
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
    token_manager = _token_manager_class()
    store = _store(args, read_only=True)
    registry = _registry(store)
    # One reading of the file for the whole report: a logout or login running meanwhile
    # shows as before or after, never half of each.
    snapshot = _Snapshot(store)
    tm = token_manager(snapshot, registry)
    doc = snapshot.load() or {}
    session = _session_state(tm, doc)
    systems = [_system_row(tm, doc, record) for record in registry.list_all()]
    code = 0 if session["usable"] else 1
    if args.json:
        _print_json({"home": str(store.base_dir), "session": session, "systems": systems})
        return code
    print(f"Home:    {store.base_dir}")
    if session["usable"]:
        print(
            f"Session: valid until {session['expires_at']} by its expiry "
            f"({_fmt_left(session['expires_in'])} left)"
        )
    else:
        print(f"Session: {session['message']}")
    if not systems:
        print(f"Systems: none registered (add them to {store.base_dir / REGISTRY_FILE})")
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
        raise _fetch_failed(exc, parts.registry.get(args.alias)) from None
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
        reason = session_text or f"no token yet ('trevix auth token {alias}' fetches one)"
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


def cmd_refresh(args: argparse.Namespace) -> int:
    parts = _manager(args)
    tm, store = parts.tm, parts.store
    if args.all:
        results = tm.refresh_all()
        if not results:
            print(
                f"{PROG}: no systems registered in {store.base_dir / REGISTRY_FILE}",
                file=sys.stderr,
            )
    else:
        from trevix.auth.exceptions import TokenFetchError

        try:
            tm.refresh_token(args.alias)
        except TokenFetchError as exc:
            raise _fetch_failed(exc, parts.registry.get(args.alias)) from None
        results = {args.alias: "ok"}
    if args.json:
        _print_json(results)
    else:
        for alias, outcome in results.items():
            print(f"{alias}: {outcome}")
    return 0 if all(outcome == "ok" for outcome in results.values()) else 1


def cmd_dev_server(args: argparse.Namespace) -> int:
    from trevix.devserver import TOKEN_ENDPOINT, DevServer

    key: bytes | None = None
    if args.secret_file:
        try:
            key = Path(args.secret_file).read_bytes().strip()
        except OSError as exc:
            raise CommandError(f"cannot read {args.secret_file}: {exc.strerror or exc}") from None
    elif os.environ.get("TREVIX_DEV_SECRET"):
        key = os.environ["TREVIX_DEV_SECRET"].encode("utf-8")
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


def _command(
    commands: Commands,
    name: str,
    func: Callable[[argparse.Namespace], int],
    help: str,
    exits: str,
    details: str = "",
) -> argparse.ArgumentParser:
    """A command: ``help`` is its line in the list above it and the first line of its own
    help, which ends with the ``details`` and what its exit statuses mean."""
    p: argparse.ArgumentParser = commands.add_parser(
        name,
        help=help,
        description=help[0].upper() + help[1:] + ".",
        epilog=f"{details} Exit status: {exits}, 2 usage error, 130 interrupted.".lstrip(),
    )
    p.set_defaults(func=func)
    return p


def build_parser() -> argparse.ArgumentParser:
    """trevix [--home DIR] {auth {login,status,token,check,refresh,logout}, dev-server, demo}"""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Login sessions and JWTs of trevix backend systems.",
        epilog="Start with: trevix demo",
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
        help="trevix home directory (default: $TREVIX_HOME, else ~/.trevix)",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    auth = commands.add_parser(
        "auth",
        help="log in and out, get and check tokens",
        description="Log in and out, get and check tokens.",
    )
    actions = auth.add_subparsers(dest="auth_command", metavar="ACTION", required=True)
    _add_login(actions)
    _add_status(actions)
    _add_token(actions)
    _add_check(actions)
    _add_refresh(actions)
    _add_logout(actions)

    _add_dev_server(commands)
    _add_demo(commands)
    return parser


def _add_login(actions: Commands) -> None:
    p = _command(
        actions,
        "login",
        cmd_login,
        "import a login session (session id from stdin or a hidden prompt)",
        "0 stored, 1 failure",
        "Store a login session for this home. The session id is read from standard "
        "input, or from a hidden prompt on a terminal; it is never taken from the command line.",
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
    p = _command(
        actions,
        "status",
        cmd_status,
        "the session and each system's token",
        "0 a usable session (unexpired by its clock), 1 none (logged out or expired) or a failure",
    )
    p.add_argument("--json", action="store_true", help="print JSON")


def _add_token(actions: Commands) -> None:
    p = _command(
        actions,
        "token",
        cmd_token,
        "print the JWT of a system (fetched when needed)",
        "0 printed, 1 failure",
    )
    p.add_argument("alias", help="system alias")


def _add_check(actions: Commands) -> None:
    p = _command(
        actions,
        "check",
        cmd_check,
        "is the stored token still valid, and for how long (no request)",
        "0 valid, 1 not valid or a failure",
    )
    p.add_argument("alias", help="system alias")
    p.add_argument("--json", action="store_true", help="print JSON")


def _add_refresh(actions: Commands) -> None:
    p = _command(
        actions,
        "refresh",
        cmd_refresh,
        "fetch a new token for one system, or for all",
        "0 every fetch succeeded, 1 any failed",
    )
    target = p.add_mutually_exclusive_group(required=True)
    target.add_argument("alias", nargs="?", help="system alias")
    target.add_argument("--all", action="store_true", help="every registered system")
    p.add_argument("--json", action="store_true", help="print JSON")


def _add_logout(actions: Commands) -> None:
    _command(
        actions,
        "logout",
        cmd_logout,
        "remove the session and every stored token",
        "0 logged out (also when there was no session), 1 failure",
    )


def _add_dev_server(commands: Commands) -> None:
    p = _command(
        commands,
        "dev-server",
        cmd_dev_server,
        "run a local token endpoint for development",
        "0 stopped by SIGTERM, 1 failure (such as a port in use), 130 stopped by Ctrl-C",
        "A local token endpoint: POST /login, POST /<system>/api/auth/token, GET /stats. "
        "The signing key is read from --secret-file or $TREVIX_DEV_SECRET, else made at random.",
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
        _fail_line(str(exc))
        return 1
    except Exception as exc:
        # Anything else is a fault (a damaged credentials file edited by hand, say); still one
        # line, unless the traceback is asked for.
        if os.environ.get("TREVIX_DEBUG"):
            raise
        _fail_line(f"error: {type(exc).__name__}: {exc} (set TREVIX_DEBUG=1 for details)")
        return 1
