"""A shared MCP server that calls backend systems with each user's own JWT.

Every MCP client sends its user's trevix session id in the ``X-Trevix-Session`` request
header. The tool ``call_system`` exchanges that session id for a JWT of the system asked for
(once per user and system while the token stays valid), then calls the system's API with
``Authorization: Bearer <jwt>`` and returns its answer. The server keeps no credential file:
the session ids stay with the clients.

    pip install 'trevix-auth[mcp]'
    python examples/shared_mcp_server.py --systems systems.toml --port 8000

``systems.toml`` is a trevix system registry; a system's API is reached at its ``api_url``
key when the entry has one, else at its ``url``. Session ids and JWTs are never logged.
"""

from __future__ import annotations

import argparse
import logging
from pathlib import Path
from typing import Any

import httpx
from mcp.server.mcpserver import Context, MCPServer
from mcp.server.mcpserver.exceptions import ToolError

from trevix.auth import NotAuthenticatedError, SessionTokenCache, SystemRegistry, TokenFetchError
from trevix.auth.aio import AsyncTokenManager
from trevix.auth.core.token_manager import TokenManager

SESSION_HEADER = "x-trevix-session"

log = logging.getLogger("trevix.examples.shared_mcp_server")


class _NoStore:
    """The stateless mode reads no credential store; anything that asks for one is a fault."""

    base_dir = Path(".")

    def load(self) -> None:
        raise NotAuthenticatedError("this server keeps no login of its own")

    def save_token(self, *args: Any) -> None:
        raise RuntimeError("this server stores no token")


def build_server(registry: SystemRegistry, *, max_users: int = 10_000) -> MCPServer:
    manager = TokenManager(_NoStore(), registry)
    tokens = AsyncTokenManager(manager, session_cache=SessionTokenCache(manager, max_users))
    server = MCPServer("trevix-shared")

    @server.tool()
    async def call_system(alias: str, path: str, ctx: Context) -> str:
        """Call `path` of the backend system `alias` as the user of this MCP session."""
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
        base = record.get("api_url") or record["url"]
        async with httpx.AsyncClient(timeout=10) as client:
            reply = await client.get(f"{base}{path}", headers={"Authorization": f"Bearer {jwt}"})
        if reply.is_error:
            raise ToolError(f"{alias} answered {reply.status_code}")
        log.info("called %s%s", alias, path)
        return reply.text

    return server


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--systems", type=Path, help="system registry (default: the trevix one)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(message)s")
    registry = SystemRegistry.from_file(args.systems)
    build_server(registry).run("streamable-http", host=args.host, port=args.port)


if __name__ == "__main__":
    main()
