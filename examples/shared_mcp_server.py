"""A shared MCP server that calls backend systems with each user's own JWT.

Every MCP client sends its user's trevix session id in the ``X-Trevix-Session`` request
header. The tool ``call_system`` exchanges that session id for a JWT of the system asked for
(once per user and system while the token stays valid), then calls the system's API with
``Authorization: Bearer <jwt>`` and returns its answer. The server keeps no credential file:
the session ids stay with the clients.

    pip install '.[mcp]'            # from a checkout of trevix-auth
    python examples/shared_mcp_server.py --systems systems.toml --port 8000

Several replicas share their users' tokens through Redis with ``--redis URL`` (and
``pip install '.[mcp,redis]'``): one exchange per user and system across all of them, and a
logout on one reaches every one. Each replica needs the same secret, in the file named by
``TREVIX_CACHE_SECRET_FILE`` (or in ``TREVIX_CACHE_SECRET``); without it the server does not
start.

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
import logging
import re
from pathlib import Path
from typing import TYPE_CHECKING, Any

import httpx

from trevix.auth import NotAuthenticatedError, SessionTokenCache, SystemRegistry, TokenFetchError
from trevix.auth.aio import AsyncTokenManager
from trevix.auth.core.token_manager import TokenManager

if TYPE_CHECKING:
    from mcp.server.mcpserver import MCPServer

    from trevix.auth.shared_cache import RedisTokens

SESSION_HEADER = "x-trevix-session"
API_TIMEOUT = 10.0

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
) -> "MCPServer":
    """The MCP server: one tool, ``call_system``, acting for the user of each MCP session.
    With ``shared`` the users' tokens live in Redis, shared with the other replicas."""
    from mcp.server.mcpserver import Context, MCPServer
    from mcp.server.mcpserver.exceptions import ToolError

    manager = TokenManager(_NoStore(), registry)
    cache = SessionTokenCache(manager, max_users, shared=shared)
    tokens = AsyncTokenManager(manager, session_cache=cache)
    server = MCPServer("trevix-shared")

    @server.tool()
    async def call_system(alias: str, path: str, ctx: Context) -> str:
        """Call `path` (starting with "/", under the system's API) of the backend system
        `alias` as the user of this MCP session."""
        session_id = (ctx.headers or {}).get(SESSION_HEADER)
        if not session_id:
            raise ToolError(
                f"missing {SESSION_HEADER} header: log in with trevix and send its session id"
            )
        try:
            record = registry.get(alias)
        except LookupError:
            raise ToolError(f"unknown system: {alias}") from None
        try:
            jwt = await tokens.get_token_by_session(session_id, alias)
        except TokenFetchError as exc:
            # The message names the system and the status, never the session id.
            raise ToolError(f"no token for {alias} ({exc}): log in again with trevix") from None
        try:
            answer = await call_api(
                alias, record.get("api_url") or record["url"], path, jwt, session_id, api_timeout
            )
        except ApiCallError as exc:
            log.warning("call_system failed: %s", exc)  # one line: no traceback, no secret
            raise ToolError(str(exc)) from None
        log.info("called %s %s", alias, path)
        return answer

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
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(message)s")
    registry = SystemRegistry.from_file(args.systems)
    shared = None
    if args.redis:
        from trevix.auth.shared_cache import RedisTokens, SharedCacheError

        try:
            shared = RedisTokens.from_url(args.redis)
        except SharedCacheError as exc:
            parser.exit(2, f"{parser.prog}: error: {exc}\n")
    server = build_server(registry, api_timeout=args.api_timeout, shared=shared)
    try:
        server.run("streamable-http", host=args.host, port=args.port)
    finally:
        if shared is not None:
            shared.close()


if __name__ == "__main__":
    main()
