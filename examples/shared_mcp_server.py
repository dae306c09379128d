"""A shared MCP server that calls backend systems with each user's own JWT.

Every MCP client sends its user's trevix session id in the ``X-Trevix-Session`` request
header. The tool ``call_system`` exchanges that session id for a JWT of the system asked for
(once per user and system while the token stays valid), then calls the system's API with
``Authorization: Bearer <jwt>`` and returns its answer. The server keeps no credential file:
the session ids stay with the clients.

    pip install '.[mcp]'            # from a checkout of trevix-auth
    python examples/shared_mcp_server.py --systems systems.toml --port 8000

The transport is stateless: every request stands alone, so a load balancer may send each
one to any replica. Several replicas share their users' tokens through Redis with
``--redis URL`` (and ``pip install '.[mcp,redis]'``): one exchange per user and system across
all of them, and a logout on one reaches every one. Each replica needs the same secret, in the
file named by ``TREVIX_CACHE_SECRET_FILE`` (or in ``TREVIX_CACHE_SECRET``); without it the
server does not start.

A user's logout reaches the server in two ways. The tool ``logout`` forgets the tokens of the
session in the caller's own header. The login system may instead ``POST /logout`` with
``{"session_id": "..."}`` and ``Authorization: Bearer <logout secret>``: a secret of its own,
read from the file named by ``TREVIX_LOGOUT_SECRET_FILE`` (or from ``TREVIX_LOGOUT_SECRET``),
at least 32 bytes; without one the endpoint refuses every request.

With ``--metrics`` (and ``pip install opentelemetry-sdk``) the server shows the session cache's
counters and histograms at ``GET /metrics`` in Prometheus's text format, on the same host and
port as the MCP endpoint; they name no user, session, token or system. Let only the scraper
reach that path, or give it a secret of its own in the file named by
``TREVIX_METRICS_SECRET_FILE`` (or in ``TREVIX_METRICS_SECRET``), which the scraper then sends
as ``Authorization: Bearer <metrics secret>``. Without ``--metrics`` the path does not exist.

``systems.toml`` is a trevix system registry (default: the one of the trevix home). A
system's API is reached at its ``api_url`` when the entry has one, else at its ``url``.

The path a client asks for only ever reaches the system's own API: it must start with one
``/``, and the URL made from it must keep the scheme, host, port and base path of the API.
Redirects are not followed (the JWT would go along). Session ids and JWTs are never logged.
"""

# No `from __future__ import annotations`: the MCP SDK reads the tool's annotations (the
# Context parameter) at run time, and its classes are imported inside build_server so that
# api_url() can be used and tested without the SDK.

import argparse
import hashlib
import hmac
import itertools
import json
import logging
import os
import re
import stat
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, NoReturn

import anyio
import httpx

from trevix.auth import NotAuthenticatedError, SessionTokenCache, SystemRegistry, TokenFetchError
from trevix.auth.aio import AsyncTokenManager
from trevix.auth.core.token_manager import TokenManager
from trevix.auth.session_cache import METER, prometheus_text

if TYPE_CHECKING:
    from mcp.server.mcpserver import MCPServer
    from opentelemetry.sdk.metrics import MeterProvider
    from opentelemetry.sdk.metrics.export import MetricReader
    from starlette.requests import Request
    from starlette.responses import Response

    from trevix.auth.shared_cache import RedisTokens

SESSION_HEADER = "x-trevix-session"
API_TIMEOUT = 10.0
MIN_BEARER_SECRET_BYTES = 32
PROMETHEUS_TEXT = "text/plain; version=0.0.4; charset=utf-8"
MAX_LOGOUT_BODY = 4096  # bytes: a session id and a little JSON around it
KNOWN_SHOWN = 20  # aliases named in the "unknown system" error

log = logging.getLogger("trevix.examples.shared_mcp_server")

# C0 and C1 control characters, DEL, and a backslash (which some parsers take for "/").
_FORBIDDEN = re.compile(r"[\x00-\x1f\x7f-\x9f\\]")
# A percent escape of "/", "\", ".", "%" or a control character: decoded by some server or
# proxy on the way, each could climb out of the base path or change what the path names.
_FORBIDDEN_ESCAPE = re.compile(r"%(2f|5c|2e|25|[01][0-9a-f]|7f)", re.IGNORECASE)
_BAD_ESCAPE = re.compile(r"%(?![0-9a-f]{2})", re.IGNORECASE)


def api_url(base: str, path: str) -> httpx.URL:
    """The URL of ``path`` under the system API at ``base``; ValueError says why not.

    ``path`` must start with exactly one "/" and may hold a query. It may not hold a
    backslash, a control character, a percent escape of "/", "\\", ".", "%" or a control
    character, or a dot segment that climbs above ``base``'s path. The URL is made by
    httpx's own joining, and anything whose scheme, host or port differs from ``base``'s,
    or that leaves its path, is refused.
    """
    if not isinstance(path, str) or not path:
        raise ValueError("the path is empty; give one that starts with '/'")
    if not path.startswith("/") or path.startswith("//"):
        raise ValueError("the path must start with exactly one '/'")
    if _FORBIDDEN.search(path):
        raise ValueError("the path holds a backslash or a control character")
    if _FORBIDDEN_ESCAPE.search(path) or _BAD_ESCAPE.search(path):
        raise ValueError(
            "the path holds a percent escape of '/', '\\', '.', '%' or a control character"
        )
    route = re.split(r"[?#]", path, maxsplit=1)[0]
    depth = 0
    for segment in route.split("/")[1:]:
        if segment == "..":
            depth -= 1
            if depth < 0:
                raise ValueError("the path climbs above the system's API")
        elif segment not in ("", "."):
            depth += 1
    root = httpx.URL(base)
    if root.port is not None and not 0 < root.port < 65536:
        raise httpx.InvalidURL(f"Invalid port: {root.port}")
    if not root.path.endswith("/"):
        root = root.copy_with(path=root.path + "/")
    # "./" keeps a first segment such as "http:x" from being read as a scheme.
    url = root.join("./" + path[1:])
    if (url.scheme, url.host, url.port) != (root.scheme, root.host, root.port):
        raise ValueError("the path leads away from the system's API")
    if not url.path.startswith(root.path):
        raise ValueError("the path climbs above the system's API")
    return url


class ApiCallError(Exception):
    """The system API could not be called or refused the call; the message is safe to show."""


def _short(exc: BaseException, *secrets: str) -> str:
    """The class and a short reason of a transport failure, with no secret in it."""
    reason = " ".join(str(exc).split()) or "no details"
    for secret in secrets:
        if secret:
            reason = reason.replace(secret, "<hidden>")
    if len(reason) > 160:
        reason = reason[:157] + "..."
    return f"{type(exc).__name__}: {reason}"


async def call_api(
    alias: str, base: str, path: str, jwt: str, session_id: str, timeout: float = API_TIMEOUT
) -> str:
    """GET ``path`` of the system API at ``base`` with ``jwt``; its text, or ApiCallError."""
    try:
        url = api_url(base, path)
    except ValueError as exc:
        raise ApiCallError(f"{alias}: refused path {path!r}: {exc}") from None
    except httpx.InvalidURL as exc:  # the registered base itself
        raise ApiCallError(f"{alias}: invalid API URL ({_short(exc)})") from None
    try:
        async with httpx.AsyncClient(timeout=timeout, follow_redirects=False) as client:
            reply = await client.get(url, headers={"Authorization": f"Bearer {jwt}"})
    except Exception as exc:  # httpx's errors, and what the socket layer lets through
        raise ApiCallError(
            f"{alias}: the system's API could not be reached ({_short(exc, jwt, session_id)})"
        ) from None
    if reply.is_redirect:
        # Followed, the JWT would go wherever the Location header says.
        raise ApiCallError(
            f"{alias} answered {reply.status_code} {reply.reason_phrase} (a redirect; not followed)"
        )
    if not reply.is_success:
        raise ApiCallError(f"{alias} answered {reply.status_code} {reply.reason_phrase}")
    return reply.text


class SecretSettingError(Exception):
    """A bearer secret setting cannot be used; the message says why and what to do."""


@dataclass(frozen=True)
class BearerSecret:
    """A secret that a caller of one endpoint shows as ``Authorization: Bearer <secret>``,
    set by the file named by ``file_env`` (first) or by ``env`` itself."""

    name: str  # e.g. "logout secret"
    file_env: str
    env: str
    holder: str  # who is given it, e.g. "the login system"


LOGOUT_SECRET = BearerSecret(
    "logout secret", "TREVIX_LOGOUT_SECRET_FILE", "TREVIX_LOGOUT_SECRET", "the login system"
)
METRICS_SECRET = BearerSecret(
    "metrics secret", "TREVIX_METRICS_SECRET_FILE", "TREVIX_METRICS_SECRET", "the scraper"
)


def load_bearer_secret(
    setting: BearerSecret, environ: "Mapping[str, str] | None" = None
) -> bytes | None:
    """The secret of ``setting``: the contents of the file named by its file variable, else
    its variable; None when neither is set. A file that another user owns or that others may
    read, or a secret shorter than 32 bytes, is refused."""
    env = os.environ if environ is None else environ
    path = env.get(setting.file_env)
    if path:
        source = setting.file_env
        try:
            with open(path, "rb") as file:
                info = os.fstat(file.fileno())
                secret = file.read().strip()
        except OSError as exc:
            raise SecretSettingError(
                f"cannot read the {setting.name} from {source}: "
                f"{exc.strerror or type(exc).__name__}"
            ) from None
        if info.st_uid != os.geteuid():
            raise SecretSettingError(
                f"the {setting.name} file ({source}) belongs to another user: "
                f"chown it to the user that runs the server"
            )
        if stat.S_IMODE(info.st_mode) & 0o077:
            raise SecretSettingError(
                f"the {setting.name} file ({source}) may be read by others: chmod 600 it"
            )
    elif env.get(setting.env):
        source = setting.env
        secret = env[setting.env].strip().encode("utf-8")
    else:
        return None
    if len(secret) < MIN_BEARER_SECRET_BYTES:
        raise SecretSettingError(
            f"the {setting.name} ({source}) is too short: at least {MIN_BEARER_SECRET_BYTES} "
            f"bytes, e.g. the output of `openssl rand -hex 32`"
        )
    return secret


def _same_secret(given: str, secret: bytes) -> bool:
    # Digests of both, compared in constant time: neither the content nor the length of the
    # secret shows in how long a wrong guess takes.
    given_digest = hashlib.sha256(given.encode("utf-8", "surrogateescape")).digest()
    return hmac.compare_digest(given_digest, hashlib.sha256(secret).digest())


def _reused_secret(secrets: "list[tuple[BearerSecret | str, bytes]]") -> str | None:
    """Why the start is refused when one secret serves two purposes (whoever holds one could
    then do what the other allows), else None. Each entry: its setting (or the name of a
    secret the server keeps to itself) and its value; a later one is compared with those
    before it."""
    for n, (setting, secret) in enumerate(secrets):
        for earlier, other in secrets[:n]:
            if isinstance(setting, BearerSecret) and hmac.compare_digest(secret, other):
                name = earlier.name if isinstance(earlier, BearerSecret) else earlier
                return (
                    f"the {setting.name} is the {name}: give {setting.holder} a secret of its own"
                )
    return None


class MetricsError(Exception):
    """The metrics cannot be served; the message says what to install."""


def metrics_provider() -> "tuple[MeterProvider, MetricReader]":
    """An OpenTelemetry SDK MeterProvider, not yet installed, and its reader, which collects
    when asked (at each scrape) and keeps the session cache's meter alone: another library of
    the process that records through the global provider cannot put its attributes on the
    page."""
    try:
        from opentelemetry.sdk.metrics import MeterProvider
        from opentelemetry.sdk.metrics.export import InMemoryMetricReader
        from opentelemetry.sdk.metrics.view import DropAggregation, View
    except ImportError:
        raise MetricsError(
            "--metrics needs the OpenTelemetry SDK: pip install opentelemetry-sdk"
        ) from None
    reader = InMemoryMetricReader()
    views = [
        View(instrument_name="*", aggregation=DropAggregation()),
        View(instrument_name="*", meter_name=METER),
    ]
    return MeterProvider(metric_readers=[reader], views=views), reader


def _token_error(alias: str, exc: TokenFetchError) -> str:
    """What the MCP client is told when no token came: a session the login system refused
    asks for a new login; anything else (the login system down, an error status, another
    replica's exchange that did not finish) is not the user's to fix."""
    cause = exc.__context__
    if isinstance(cause, httpx.HTTPStatusError) and cause.response.status_code in (401, 403):
        return f"no token for {alias} ({exc}): log in again with trevix"
    return f"no token for {alias} ({exc}): the login system could not give one now; try again later"


def _unknown_system(alias: str, registry: SystemRegistry) -> str:
    known = registry.aliases()
    if not known:
        return f"unknown system: {alias!r}; no systems are registered on this server"
    listed = ", ".join(known[:KNOWN_SHOWN])
    if len(known) > KNOWN_SHOWN:
        listed += f", ... ({len(known)} in all)"
    return f"unknown system: {alias!r}; known systems: {listed}"


class _NoStore:
    """The stateless mode reads no credential store; anything that asks for one is a fault."""

    base_dir = Path(".")

    def load(self) -> None:
        raise NotAuthenticatedError("this server keeps no login of its own")

    def save_token(self, *args: Any) -> None:
        raise RuntimeError("this server stores no token")


def build_server(
    registry: SystemRegistry,
    *,
    max_users: int = 10_000,
    api_timeout: float = API_TIMEOUT,
    shared: "RedisTokens | None" = None,
    logout_secret: bytes | None = None,
    metrics: "MetricReader | None" = None,
    metrics_secret: bytes | None = None,
) -> "MCPServer":
    """The MCP server: the tools ``call_system`` and ``logout``, acting for the user whose
    session id came with each request, and the back-channel ``POST /logout``, which takes
    ``logout_secret`` (refused by all when None). With ``shared`` the users' tokens live in
    Redis, shared with the other replicas. With ``metrics`` (an SDK reader), ``GET /metrics``
    shows what it collects in Prometheus's text format, to callers that show
    ``metrics_secret`` when one is given."""
    from mcp.server.mcpserver import Context, MCPServer
    from mcp.server.mcpserver.exceptions import ToolError
    from starlette.responses import JSONResponse, Response

    manager = TokenManager(_NoStore(), registry)
    cache = SessionTokenCache(manager, max_users, shared=shared)
    tokens = AsyncTokenManager(manager, session_cache=cache)
    server = MCPServer("trevix-shared")

    def caller_session(ctx: Context) -> str:
        session_id = (ctx.headers or {}).get(SESSION_HEADER)
        if not session_id:
            raise ToolError(
                f"missing {SESSION_HEADER} header: log in with trevix and send its session id"
            )
        return session_id

    @server.tool()
    async def call_system(alias: str, path: str, ctx: Context) -> str:
        """Call `path` (starting with "/", under the system's API) of the backend system
        `alias` as the user of this MCP session."""
        session_id = caller_session(ctx)
        try:
            record = registry.get(alias)
        except LookupError:
            raise ToolError(_unknown_system(alias, registry)) from None
        try:
            jwt = await tokens.get_token_by_session(session_id, alias)
        except TokenFetchError as exc:
            # The message names the system and the status, never the session id.
            raise ToolError(_token_error(alias, exc)) from None
        try:
            answer = await call_api(
                alias, record.get("api_url") or record["url"], path, jwt, session_id, api_timeout
            )
        except ApiCallError as exc:
            log.warning("call_system failed: %s", exc)  # one line: no traceback, no secret
            raise ToolError(str(exc)) from None
        log.info("called %s %s", alias, path)
        return answer

    @server.tool()
    async def logout(ctx: Context) -> str:
        """Forget this user's tokens on this server and on every replica. The login session
        itself stays valid: `trevix auth logout` ends it."""
        session_id = caller_session(ctx)
        await anyio.to_thread.run_sync(cache.forget, session_id)
        log.info("logout: a session's tokens forgotten")
        return (
            "this server forgot your session's tokens; "
            "run 'trevix auth logout' to end the login session itself"
        )

    def refused(request: "Request", secret: bytes, what: str, count: "Iterator[int]") -> bool:
        scheme, _, given = request.headers.get("authorization", "").partition(" ")
        if scheme.lower() == "bearer" and _same_secret(given.strip(), secret):
            return False
        # Anyone may send these: one warning, then a quieter line each.
        n = next(count)
        level = logging.WARNING if n == 1 else logging.INFO
        log.log(level, "%s refused: no or wrong secret (%d so far)", what, n)
        return True

    def unauthorized(what: str) -> "Response":
        return JSONResponse(
            {"error": f"the {what} is missing or wrong"},
            401,
            headers={"WWW-Authenticate": "Bearer"},
        )

    logout_refusals = itertools.count(1)

    @server.custom_route("/logout", methods=["POST"])
    async def back_channel_logout(request: "Request") -> "Response":
        """The login system tells of a session that ended: {"session_id": "..."} with the
        logout secret as bearer token."""
        if logout_secret is None:
            return JSONResponse({"error": "back-channel logout is not configured"}, 403)
        if refused(request, logout_secret, "back-channel logout", logout_refusals):
            return unauthorized(LOGOUT_SECRET.name)
        body = b""
        async for chunk in request.stream():
            body += chunk
            if len(body) > MAX_LOGOUT_BODY:
                return JSONResponse({"error": "request body too large"}, 413)
        try:
            session_id = json.loads(body)["session_id"]
        except (ValueError, TypeError, KeyError):
            session_id = None
        if type(session_id) is not str or not session_id:
            return JSONResponse({"error": 'the body must be {"session_id": "<text>"}'}, 400)
        await anyio.to_thread.run_sync(cache.forget, session_id)
        log.info("back-channel logout: a session's tokens forgotten")
        return Response(status_code=204)

    if metrics is not None:
        metrics_refusals = itertools.count(1)

        @server.custom_route("/metrics", methods=["GET"])
        async def metrics_page(request: "Request") -> "Response":
            """The session cache's counters and histograms, for a Prometheus scraper."""
            if metrics_secret is not None and refused(
                request, metrics_secret, "metrics", metrics_refusals
            ):
                return unauthorized(METRICS_SECRET.name)
            # Collecting takes the SDK's locks, which the worker threads take as they record.
            page = await anyio.to_thread.run_sync(prometheus_text, metrics)
            return Response(page, media_type=PROMETHEUS_TEXT)

    return server


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--systems", type=Path, help="system registry (default: the trevix one)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument(
        "--api-timeout",
        type=float,
        default=API_TIMEOUT,
        metavar="SECONDS",
        help=f"time limit of a call to a system's API (default {API_TIMEOUT:g})",
    )
    parser.add_argument(
        "--redis",
        metavar="URL",
        help="share the users' tokens with the other replicas through Redis: redis://, "
        "rediss:// or unix:// (the secret: TREVIX_CACHE_SECRET_FILE)",
    )
    parser.add_argument(
        "--metrics",
        action="store_true",
        help="serve the session cache's metrics at GET /metrics in Prometheus's text format "
        "(needs opentelemetry-sdk; a bearer secret: TREVIX_METRICS_SECRET_FILE)",
    )
    args = parser.parse_args(argv)

    def fail(reason: object) -> NoReturn:
        parser.exit(2, f"{parser.prog}: error: {reason}\n")

    provider = reader = None
    if args.metrics:
        try:
            provider, reader = metrics_provider()
        except MetricsError as exc:
            fail(exc)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(message)s")
    registry = SystemRegistry.from_file(args.systems)
    try:
        logout_secret = load_bearer_secret(LOGOUT_SECRET)
        metrics_secret = load_bearer_secret(METRICS_SECRET) if args.metrics else None
    except SecretSettingError as exc:
        fail(exc)
    if logout_secret is None:
        log.warning(
            "back-channel logout off: POST /logout refuses every request until "
            "%s (or %s) gives it a secret",
            LOGOUT_SECRET.file_env,
            LOGOUT_SECRET.env,
        )
    if args.metrics and metrics_secret is None:
        log.warning(
            "GET /metrics answers whoever reaches this server: let only the scraper reach it, "
            "or give it a secret with %s (or %s)",
            METRICS_SECRET.file_env,
            METRICS_SECRET.env,
        )
    secrets: list[tuple[BearerSecret | str, bytes]] = []
    shared = None
    if args.redis:
        from trevix.auth.shared_cache import RedisTokens, SharedCacheError, load_secrets

        try:
            secrets += [("shared cache secret", secret) for secret in load_secrets()]
        except SharedCacheError as exc:
            fail(exc)
    secrets += [(LOGOUT_SECRET, logout_secret)] if logout_secret is not None else []
    secrets += [(METRICS_SECRET, metrics_secret)] if metrics_secret is not None else []
    reused = _reused_secret(secrets)
    if reused is not None:
        fail(reused)
    if args.redis:
        try:
            shared = RedisTokens.from_url(args.redis)
        except SharedCacheError as exc:
            fail(exc)
    if provider is not None:
        from opentelemetry import metrics

        # Process-wide: the session cache's instruments, made at import, record from now on.
        metrics.set_meter_provider(provider)
    server = build_server(
        registry,
        api_timeout=args.api_timeout,
        shared=shared,
        logout_secret=logout_secret,
        metrics=reader,
        metrics_secret=metrics_secret,
    )
    try:
        # Stateless: no MCP session lives in one replica's memory, so any replica serves any
        # request and a load balancer needs no sticky routing.
        server.run("streamable-http", host=args.host, port=args.port, stateless_http=True)
    finally:
        if shared is not None:
            shared.close()


if __name__ == "__main__":
    main()
