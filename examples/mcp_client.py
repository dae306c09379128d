"""Call a system through the shared MCP server as the user logged in with trevix here.

The client sends the session id of this trevix home in the ``X-Trevix-Session`` header of
every request; the server exchanges it for the user's own JWT of the system and calls the
system's API with it. With ``trevix dev-server`` as the systems' backend, ``/whoami`` answers
with the claims of that JWT:

    trevix dev-server --port 8765 &
    trevix system add mirel --url http://127.0.0.1:8765/mirel --api-url http://127.0.0.1:8765/mirel/api
    trevix auth login --dev-server http://127.0.0.1:8765
    python examples/shared_mcp_server.py --port 8000 &
    python examples/mcp_client.py http://127.0.0.1:8000/mcp mirel /whoami

The session id is read from the trevix home (``--home`` or ``TREVIX_HOME``, else
``~/.trevix``); it is sent to the MCP server only, and never printed.
"""

import argparse
import sys
from pathlib import Path

import anyio
import mcp
from mcp.client.streamable_http import streamable_http_client
from mcp.shared._httpx_utils import create_mcp_http_client

from trevix.auth import AuthError, CredentialStore, SystemRegistry
from trevix.auth.core.token_manager import TokenManager

SESSION_HEADER = "X-Trevix-Session"


async def call_system(url: str, session_id: str, alias: str, path: str) -> tuple[bool, str]:
    """Call the tool ``call_system`` of the MCP server at ``url``: (succeeded, its text)."""
    async with create_mcp_http_client(headers={SESSION_HEADER: session_id}) as http:
        async with mcp.Client(streamable_http_client(url, http_client=http)) as client:
            result = await client.call_tool("call_system", {"alias": alias, "path": path})
    text = "".join(getattr(part, "text", "") for part in result.content)
    return not result.is_error, text


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url", help="the MCP endpoint, e.g. http://127.0.0.1:8000/mcp")
    parser.add_argument("alias", help="the system to call")
    parser.add_argument("path", help="the path under the system's API, e.g. /whoami")
    parser.add_argument("--home", type=Path, help="trevix home (default: the usual one)")
    args = parser.parse_args(argv)
    # Only the session is read here: the MCP server keeps the registry of systems.
    try:
        tm = TokenManager(CredentialStore(args.home, read_only=True), SystemRegistry())
        session_id = tm.get_session_id()
    except AuthError as exc:  # not logged in, or no home to read the session from
        print(f"{parser.prog}: {exc}", file=sys.stderr)
        return 1
    ok, text = anyio.run(call_system, args.url, session_id, args.alias, args.path)
    print(text, file=sys.stdout if ok else sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
