"""examples/shared_mcp_server.py end to end: the development token server, a system API and the
example server on loopback, driven by the MCP SDK's own client for several users at once."""

from __future__ import annotations

import json
import socket
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import anyio
import pytest

mcp = pytest.importorskip("mcp", reason="the mcp SDK is not installable here")
from mcp.client.streamable_http import streamable_http_client  # noqa: E402
from mcp.shared._httpx_utils import create_mcp_http_client  # noqa: E402

from trevix.devserver import TOKEN_ENDPOINT, DevServer, decode_jwt  # noqa: E402

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "shared_mcp_server.py"
SYSTEMS = ["mirel", "vantor"]


class SystemApi:
    """A backend system's API: answers GET /<system>/whoami with the claims of the bearer JWT."""

    def __init__(self, key: bytes) -> None:
        api = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, format, *args):
                pass

            def do_GET(self):
                auth = self.headers.get("Authorization", "")
                try:
                    claims = decode_jwt(auth.removeprefix("Bearer "), key)
                    status, body = 200, {"sub": claims["sub"], "aud": claims["aud"]}
                except ValueError:
                    status, body = 401, {"error": "bad token"}
                payload = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        api.calls = 0

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port: int, proc: subprocess.Popen) -> None:
    while proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            threading.Event().wait(0.05)
    raise AssertionError(f"the example server exited with {proc.returncode}")


@pytest.fixture
def stack(tmp_path, monkeypatch):
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    with DevServer() as dev:
        api = SystemApi(dev.key)
        systems = tmp_path / "systems.toml"
        systems.write_text(
            "".join(
                f'[[systems]]\nalias = "{a}"\nsystem_key = "{a}"\nurl = "{dev.system_url(a)}"\n'
                f'token_endpoint = "{TOKEN_ENDPOINT}"\napi_url = "{api.url}/{a}"\n'
                for a in SYSTEMS
            )
        )
        port = free_port()
        log = tmp_path / "server.log"
        with open(log, "wb") as out:
            proc = subprocess.Popen(
                [sys.executable, str(EXAMPLE), "--systems", str(systems), "--port", str(port)],
                stdout=out,
                stderr=subprocess.STDOUT,
            )
        try:
            wait_listening(port, proc)
            yield dev, f"http://127.0.0.1:{port}/mcp", proc, log
        finally:
            proc.terminate()
            proc.wait(30)
            api.close()


async def call(url: str, session_id: str | None, alias: str, n: int = 1):
    headers = {} if session_id is None else {"X-Trevix-Session": session_id}
    async with create_mcp_http_client(headers=headers) as http:
        async with mcp.Client(streamable_http_client(url, http_client=http)) as client:
            return [
                await client.call_tool("call_system", {"alias": alias, "path": "/whoami"})
                for _ in range(n)
            ]


def text(result) -> str:
    return "".join(getattr(c, "text", "") for c in result.content)


def test_users_get_results_made_with_their_own_tokens(stack):
    dev, url, proc, log = stack
    users = {dev.create_session(user=f"user{i}")[0]: f"user{i}" for i in range(4)}
    bad = "not-a-session-" + "z" * 20
    expired, _ = dev.create_session(expires_in=0.001, user="late")
    outcomes: dict[tuple, list] = {}

    async def one(session_id, alias):
        outcomes[session_id, alias] = await call(url, session_id, alias, n=3)

    async def main():
        async with anyio.create_task_group() as tg:
            for session_id in [*users, bad, expired]:
                for alias in SYSTEMS:
                    tg.start_soon(one, session_id, alias)
        return await call(url, None, "mirel")

    (missing,) = anyio.run(main)
    for (session_id, alias), results in outcomes.items():
        for result in results:
            if session_id in users:
                assert not result.is_error, text(result)
                assert json.loads(text(result)) == {"sub": users[session_id], "aud": alias}
            else:
                assert result.is_error
                assert f"获取 {alias} JWT 失败: 401" in text(result)
                assert session_id not in text(result)
    assert missing.is_error and "x-trevix-session" in text(missing)
    # one exchange per (user, system); the refused ones are asked again each time
    assert dev.stats()["issued"] == {a: len(users) for a in SYSTEMS}
    proc.terminate()
    proc.wait(30)
    logged = log.read_text(errors="replace")
    assert "call_system" in logged or "called" in logged  # the server did log its work
    for session_id in [*users, bad, expired]:
        assert session_id not in logged
    assert "eyJ" not in logged  # no JWT either
