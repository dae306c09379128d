"""examples/shared_mcp_server.py end to end: the development token server, a system API, a
listener on another loopback port standing for a foreign host, and the example server, driven
by the MCP SDK's own client for several users at once. Its URL check is also tested alone,
without the SDK (which has no free-threaded wheels)."""

from __future__ import annotations

import contextlib
import importlib.util
import json
import os
import re
import socket
import socketserver
import subprocess
import sys
import sysconfig
import threading
from collections.abc import Iterator
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import anyio
import httpx
import psutil
import pytest

from trevix.devserver import TOKEN_ENDPOINT, DevServer, decode_jwt
from trevix_fakes import refused_port
from trevix_paths import ROOT

EXAMPLE = ROOT / "examples" / "shared_mcp_server.py"
SYSTEMS = ["mirel", "vantor"]
LOGOUT_SECRET_VARS = ("TREVIX_LOGOUT_SECRET", "TREVIX_LOGOUT_SECRET_FILE")
METRICS_SECRET_VARS = ("TREVIX_METRICS_SECRET", "TREVIX_METRICS_SECRET_FILE")
SERVER_START = 60  # seconds; a loaded 2-core machine may take a while to import the SDK


def _load_example() -> Any:
    # Importing the example needs httpx and trevix only; the SDK is imported by build_server.
    spec = importlib.util.spec_from_file_location("shared_mcp_server", EXAMPLE)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


example = _load_example()


def _mcp_missing() -> str | None:
    if importlib.util.find_spec("mcp") is not None:
        return None
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        return (
            "the mcp SDK is not installable on this interpreter: a free-threaded build, "
            "for which its dependencies publish no wheels"
        )
    return "the mcp SDK is not installed: pip install '.[mcp]'"


MCP_MISSING = _mcp_missing()
needs_mcp = pytest.mark.skipif(MCP_MISSING is not None, reason=MCP_MISSING or "")
METRICS_MISSING = (
    None
    if importlib.util.find_spec("opentelemetry.sdk") is not None
    else "the OpenTelemetry SDK is not installed: pip install '.[test]'"
)


# ----------------------------------------------------------------- the URL check alone

BASES = ["http://127.0.0.1", "https://mirel.example.net/api", "http://127.0.0.1:8080/mirel/"]
REFUSED = [
    ":44053/steal",  # a port after a base that ends with its host
    ".evil.tld/x",  # a longer host name
    "@evil/x",  # the base becomes user info
    "//evil/x",  # a network-path reference
    "/\\evil/x",  # some parsers take "\" for "/"
    "/x\\..\\..\\y",
    "%2f%2fevil/x",
    "/%2f%2fevil/x",  # decoded on the way by a proxy or the API's router
    "/%2F..%2F..%2Fx",
    "/%5cevil",
    "/%2e%2e/x",
    "/%252f%252fevil",  # encoded twice
    "/x%zz",  # not an escape
    "/../../x",
    "/a/../../x",
    "/./../x",
    "/..",
    "http://evil/x",
    "",
    "/x\r\nHost: evil",
    "/x\x00y",
    "/x%00y",
    "/x\x85y",
]


@pytest.mark.parametrize("base", BASES)
@pytest.mark.parametrize("path", REFUSED)
def test_a_path_that_could_leave_the_api_is_refused(base, path):
    with pytest.raises(ValueError) as info:
        example.api_url(base, path)
    assert "path" in str(info.value)


@pytest.mark.parametrize(
    "base, path, url",
    [
        ("http://127.0.0.1", "/whoami", "http://127.0.0.1/whoami"),
        (
            "https://mirel.example.net/api",
            "/orders/42?x=1",
            "https://mirel.example.net/api/orders/42?x=1",
        ),
        ("https://mirel.example.net/api/", "/a/../b", "https://mirel.example.net/api/b"),
        ("http://127.0.0.1:8080/mirel", "/http:evil", "http://127.0.0.1:8080/mirel/http:evil"),
        ("http://[::1]:8080/m", "/a/./b/", "http://[::1]:8080/m/a/b/"),
        ("http://h/m", "/user@x", "http://h/m/user@x"),
    ],
)
def test_a_path_under_the_api_keeps_its_origin_and_base_path(base, path, url):
    assert str(example.api_url(base, path)) == url


@pytest.mark.parametrize(
    "count, says",
    [
        (0, "unknown system: 'x'; no systems are registered on this server"),
        (2, "unknown system: 'x'; known systems: s0, s1"),
        (
            25,
            "unknown system: 'x'; known systems: s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, "
            "s10, s11, s12, s13, s14, s15, s16, s17, s18, s19, ... (25 in all)",
        ),
    ],
)
def test_the_unknown_system_error_lists_known_aliases(count, says):
    from trevix.auth import SystemRegistry

    records = [
        {"alias": f"s{i}", "system_key": f"s{i}", "url": "https://h", "token_endpoint": "/t"}
        for i in range(count)
    ]
    assert example._unknown_system("x", SystemRegistry(records)) == says


GOOD_SECRET = "s" * 32


@pytest.mark.parametrize("name", ["logout", "metrics"])
@pytest.mark.parametrize(
    "setting, mode, outcome",
    [
        (None, None, None),
        ("env", None, GOOD_SECRET.encode()),
        ("file", 0o600, GOOD_SECRET.encode()),
        ("file", 0o400, GOOD_SECRET.encode()),
        ("file", 0o640, "the {name} secret file (TREVIX_{NAME}_SECRET_FILE) may be read by others"),
        ("file", 0o604, "may be read by others: chmod 600 it"),
        ("missing file", None, "cannot read the {name} secret from TREVIX_{NAME}_SECRET_FILE"),
        ("short env", None, "the {name} secret (TREVIX_{NAME}_SECRET) is too short: at least 32"),
    ],
)
def test_a_bearer_secret_setting(tmp_path, name, setting, mode, outcome):
    bearer = {"logout": example.LOGOUT_SECRET, "metrics": example.METRICS_SECRET}[name]
    variable = f"TREVIX_{name.upper()}_SECRET"
    path = tmp_path / "secret"
    env = {"TREVIX_LOGOUT_SECRET" if name == "metrics" else "TREVIX_METRICS_SECRET": "o" * 32}
    if setting == "env":
        env[variable] = GOOD_SECRET
    elif setting == "short env":
        env[variable] = "s" * 31
    elif setting is not None:
        env[f"{variable}_FILE"] = str(path)
        env[variable] = "ignored: the file comes first"
        if mode is not None:
            path.write_text(GOOD_SECRET + "\n")
            path.chmod(mode)
    if isinstance(outcome, str):
        outcome = outcome.format(name=name, NAME=name.upper())
        with pytest.raises(example.SecretSettingError, match=re.escape(outcome)):
            example.load_bearer_secret(bearer, env)
    else:
        assert example.load_bearer_secret(bearer, env) == outcome


# -------------------------------------------------------------------- loopback servers


class SystemApi:
    """A backend system's API. GET <prefix>/whoami answers the claims of the bearer JWT,
    .../redirect a 302 to ``elsewhere``, .../status/<n> that status, .../slow nothing until
    closed. Every request's path and Authorization header is recorded."""

    def __init__(self, key: bytes, elsewhere: str) -> None:
        self.requests: list[tuple[str, str]] = []
        self.release = threading.Event()
        api = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, format, *args):
                pass

            def do_GET(self):
                auth = self.headers.get("Authorization", "")
                api.requests.append((self.path, auth))
                headers = {}
                if self.path.endswith("/whoami"):
                    try:
                        claims = decode_jwt(auth.removeprefix("Bearer "), key)
                        status, body = 200, {"sub": claims["sub"], "aud": claims["aud"]}
                    except ValueError:
                        status, body = 401, {"error": "bad token"}
                elif self.path.endswith("/redirect"):
                    status, body = 302, {}
                    headers["Location"] = elsewhere + "/stolen"
                elif match := re.search(r"/status/(\d{3})$", self.path):
                    status, body = int(match.group(1)), {"error": "as asked"}
                elif self.path.endswith("/slow"):
                    api.release.wait(60)
                    status, body = 200, {}
                else:
                    status, body = 404, {"error": "not found"}
                payload = json.dumps(body).encode()
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                try:
                    self.wfile.write(payload)
                except OSError:  # the slow one: the caller gave up
                    pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self) -> None:
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class _Listener(socketserver.ThreadingTCPServer):
    daemon_threads = True


class Elsewhere:
    """A listener on another loopback port, standing for a foreign host: it records the raw
    head of whatever reaches it, parseable as HTTP or not, and answers 200."""

    def __init__(self) -> None:
        self.received: list[bytes] = []
        seen = self.received

        class Handler(socketserver.StreamRequestHandler):
            timeout = 10

            def handle(self):
                head = b""
                try:
                    while not head.endswith(b"\r\n\r\n") and len(head) < 65536:
                        line = self.rfile.readline()
                        if not line:
                            break
                        head += line
                except OSError:
                    pass
                seen.append(head)
                try:
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstolen")
                except OSError:
                    pass

        self.server = _Listener(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens(proc: subprocess.Popen, port: int) -> bool:
    """Whether `proc` itself listens on `port`. A connection alone could reach another process:
    the port free_port() found can be taken by anyone before `proc` binds it."""
    try:
        process = psutil.Process(proc.pid)
        held = getattr(process, "net_connections", None) or process.connections
        return any(
            c.status == psutil.CONN_LISTEN and c.laddr.port == port for c in held(kind="tcp")
        )
    except psutil.NoSuchProcess:
        return False


def wait_listening(port: int, proc: subprocess.Popen) -> None:
    deadline = threading.Event()
    timer = threading.Timer(SERVER_START, deadline.set)
    timer.start()
    try:
        while proc.poll() is None and not deadline.is_set():
            if listens(proc, port):
                return
            deadline.wait(0.05)
    finally:
        timer.cancel()
    raise AssertionError(f"the example server did not listen (exit status {proc.poll()})")


def systems_toml(entries: list[dict[str, str]]) -> str:
    return "".join(
        "[[systems]]\n" + "".join(f"{k} = {json.dumps(v)}\n" for k, v in e.items()) + "\n"
        for e in entries
    )


def dev_systems_toml(dev: DevServer, apis: dict[str, str]) -> str:
    """A registry of systems whose tokens come from `dev`: alias -> the base of its API."""
    return systems_toml(
        [
            {
                "alias": a,
                "system_key": a,
                "url": dev.system_url(a),
                "token_endpoint": TOKEN_ENDPOINT,
                "api_url": base,
            }
            for a, base in apis.items()
        ]
    )


def start_example(args: list[str], log: Path, env: dict[str, str]) -> tuple[subprocess.Popen, str]:
    # A server that exits while starting most likely found its port taken meanwhile (its log
    # says): it is tried again on another port, twice.
    attempts = 3
    while True:
        attempts -= 1
        port = free_port()
        with open(log, "wb") as out:
            proc = subprocess.Popen(
                [sys.executable, str(EXAMPLE), *args, "--port", str(port)],
                stdout=out,
                stderr=subprocess.STDOUT,
                env=env,
            )
        try:
            wait_listening(port, proc)
            return proc, f"http://127.0.0.1:{port}/mcp"
        except BaseException as exc:
            exited = proc.poll() is not None
            stop(proc)
            if not (isinstance(exc, AssertionError) and exited and attempts > 0):
                raise


def stop(proc: subprocess.Popen) -> None:
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(30)


@dataclass
class Stack:
    dev: DevServer
    api: SystemApi
    elsewhere: Elsewhere
    url: str
    log: Path

    def logged(self) -> str:
        return self.log.read_text(errors="replace")


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    if MCP_MISSING:
        pytest.skip(MCP_MISSING)
    where = tmp_path_factory.mktemp("mcp")
    env = {**os.environ, "NO_PROXY": "127.0.0.1,localhost"}
    for name in LOGOUT_SECRET_VARS:  # the back-channel logout stays off here
        env.pop(name, None)
    with (
        DevServer(down_systems=["ledger"]) as dev,
        refused_port() as closed,
        refused_port() as unreachable_port,
    ):
        elsewhere = Elsewhere()
        api = SystemApi(dev.key, elsewhere.url)
        apis = {a: f"{api.url}/{a}" for a in SYSTEMS}
        apis["bare"] = "http://127.0.0.1"  # a base that ends with its host: ":port" would move it
        apis["badurl"] = "http://127.0.0.1:99999"  # accepted by the registry, not by httpx
        apis["closed"] = f"http://127.0.0.1:{closed}"  # nothing listens there
        apis["ledger"] = f"{api.url}/ledger"  # its token endpoint answers 503
        unreachable = {  # no token endpoint listens
            "alias": "unreachable",
            "system_key": "unreachable",
            "url": f"http://127.0.0.1:{unreachable_port}",
            "token_endpoint": TOKEN_ENDPOINT,
        }
        systems = where / "systems.toml"
        systems.write_text(dev_systems_toml(dev, apis) + systems_toml([unreachable]))
        log = where / "server.log"
        proc, url = start_example(["--systems", str(systems), "--api-timeout", "2"], log, env)
        try:
            yield Stack(dev, api, elsewhere, url, log)
        finally:
            stop(proc)
            api.close()
            elsewhere.close()


async def call_tools(
    url: str,
    session_id: str | None,
    calls: list[tuple[str, dict]],
    transport: Any = None,
    mode: str = "auto",
) -> list:
    """The results of the tool calls, in order, made by one MCP client (over `transport`, an
    httpx2 transport, when given; "legacy" `mode`: with the initialize handshake)."""
    import httpx2
    import mcp
    from mcp.client.streamable_http import streamable_http_client
    from mcp.shared._httpx_utils import create_mcp_http_client

    headers = {} if session_id is None else {"X-Trevix-Session": session_id}
    http = create_mcp_http_client(headers=headers)
    if transport is not None:
        await http.aclose()
        http = httpx2.AsyncClient(headers=headers, timeout=http.timeout, transport=transport)
    async with http:
        async with mcp.Client(streamable_http_client(url, http_client=http), mode=mode) as client:
            return [await client.call_tool(name, args) for name, args in calls]


async def call(url: str, session_id: str | None, alias: str, n: int = 1, path: str = "/whoami"):
    return await call_tools(url, session_id, [("call_system", {"alias": alias, "path": path})] * n)


def call_once(stack: Stack, session_id: str, alias: str, path: str = "/whoami"):
    [result] = anyio.run(call, stack.url, session_id, alias, 1, path)
    return result


def text(result) -> str:
    return "".join(getattr(c, "text", "") for c in result.content)


# ------------------------------------------------------------------------- the server


@needs_mcp
def test_users_get_results_made_with_their_own_tokens(stack):
    dev, url = stack.dev, stack.url
    users = {dev.create_session(user=f"user{i}")[0]: f"user{i}" for i in range(4)}
    bad = "not-a-session-" + "z" * 20
    expired, _ = dev.create_session(expires_in=0.001, user="late")
    outcomes: dict[tuple, list] = {}
    issued_before = dev.stats()["issued"]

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
    issued = dev.stats()["issued"]
    assert {a: issued.get(a, 0) - issued_before.get(a, 0) for a in SYSTEMS} == {
        a: len(users) for a in SYSTEMS
    }
    logged = stack.logged()
    assert "called mirel /whoami" in logged  # the server did log its work
    for session_id in [*users, bad, expired]:
        assert session_id not in logged
    assert "eyJ" not in logged  # no JWT either


# Each a path an MCP client (often a language model) might send; "{elsewhere}" is the
# address of the listener that stands for a foreign host.
HOSTILE = [
    ("bare", ":{port}/steal"),
    ("bare", ".evil.tld/x"),
    ("mirel", "@{elsewhere}/x"),
    ("mirel", "//{elsewhere}/x"),
    ("mirel", "/\\{elsewhere}/x"),
    ("mirel", "%2f%2f{elsewhere}/x"),
    ("mirel", "/%2f%2f{elsewhere}/x"),
    ("mirel", "/../../x"),
    ("mirel", "http://{elsewhere}/x"),
    ("mirel", ""),
    ("mirel", "/redirect"),  # the API answers 302 to the foreign host
]


@needs_mcp
@pytest.mark.parametrize("alias, path", HOSTILE)
def test_no_token_leaves_for_another_origin(stack, alias, path):
    session_id, _ = stack.dev.create_session(user="victim")
    path = path.format(port=stack.elsewhere.port, elsewhere=f"127.0.0.1:{stack.elsewhere.port}")
    seen_by_api = len(stack.api.requests)
    result = call_once(stack, session_id, alias, path)
    assert result.is_error, text(result)
    assert alias in text(result) and "eyJ" not in text(result) and session_id not in text(result)
    assert stack.elsewhere.received == []  # nothing at all reached the foreign host
    # and nothing reached the system's own host outside the API's base path
    assert all(p.startswith(f"/{alias}/") for p, _ in stack.api.requests[seen_by_api:])
    # a good path still works, with the same session
    good = call_once(stack, session_id, "mirel")
    assert json.loads(text(good)) == {"sub": "victim", "aud": "mirel"}


@needs_mcp
@pytest.mark.parametrize(
    "alias, path, cause",
    [
        ("badurl", "/whoami", "invalid API URL (InvalidURL: "),
        ("closed", "/whoami", "could not be reached (ConnectError: "),
        ("mirel", "/slow", "could not be reached (ReadTimeout: "),
        ("mirel", "/status/404", "mirel answered 404 Not Found"),
        ("mirel", "/status/503", "mirel answered 503 Service Unavailable"),
        ("mirel", "/redirect", "mirel answered 302 Found (a redirect; not followed)"),
    ],
)
def test_a_failing_system_api_is_a_clear_error_and_one_log_line(stack, alias, path, cause):
    session_id, _ = stack.dev.create_session(user="someone")
    failures_before = stack.logged().count("call_system failed")
    result = call_once(stack, session_id, alias, path)
    assert result.is_error
    message = text(result)
    # the SDK puts "Error executing tool call_system: " in front
    assert message.split(": ", 1)[-1].startswith(alias) and cause in message, message
    assert session_id not in message and "eyJ" not in message and "Bearer" not in message
    logged = stack.logged()
    new = [ln for ln in logged.splitlines() if "call_system failed" in ln][failures_before:]
    assert len(new) == 1 and cause in new[0], new
    assert "Traceback" not in logged
    assert session_id not in logged and "eyJ" not in logged


@needs_mcp
@pytest.mark.parametrize(
    "alias, session, cause, advice",
    [
        ("mirel", "made-up", "获取 mirel JWT 失败: 401", "log in again with trevix"),
        ("ledger", "valid", "获取 ledger JWT 失败: 503", "try again later"),
        ("unreachable", "valid", "获取 unreachable JWT 异常: ", "try again later"),
    ],
)
def test_only_a_refused_session_asks_the_user_to_log_in_again(stack, alias, session, cause, advice):
    session_id = stack.dev.create_session(user="patient")[0] if session == "valid" else session
    message = text(call_once(stack, session_id, alias))
    assert cause in message and message.endswith(advice), message
    other = {"log in again with trevix", "try again later"} - {advice}
    assert not any(a in message for a in other) and session_id not in message


@needs_mcp
def test_an_unknown_system_is_named_with_the_known_ones(stack):
    result = call_once(stack, stack.dev.create_session(user="lost")[0], "mirle")
    assert result.is_error
    assert text(result).endswith(
        "unknown system: 'mirle'; known systems: mirel, vantor, bare, badurl, closed, ledger, "
        "unreachable"
    ), text(result)


@needs_mcp
def test_back_channel_logout_is_refused_while_it_has_no_secret(stack):
    base = stack.url.removesuffix("/mcp")
    session_id, _ = stack.dev.create_session(user="kept")
    call_once(stack, session_id, "mirel")
    issued = stack.dev.stats()["issued"]["mirel"]
    for auth in ({}, {"Authorization": "Bearer x"}, {"Authorization": f"Bearer {session_id}"}):
        reply = httpx.post(f"{base}/logout", json={"session_id": session_id}, headers=auth)
        assert reply.status_code == 403 and "not configured" in reply.text
    assert not call_once(stack, session_id, "mirel").is_error
    assert stack.dev.stats()["issued"]["mirel"] == issued  # the token was kept


@needs_mcp
def test_without_the_metrics_option_there_is_no_metrics_page(stack):
    reply = httpx.get(stack.url.removesuffix("/mcp") + "/metrics")
    assert reply.status_code == 404
    assert "/metrics answers whoever" not in stack.logged()


def test_metrics_without_the_sdk_refuse_to_start(tmp_path, monkeypatch, capsys):
    for name in ("opentelemetry.sdk", "opentelemetry.sdk.metrics"):
        monkeypatch.setitem(sys.modules, name, None)  # as if opentelemetry-sdk were missing
    systems = tmp_path / "systems.toml"
    systems.write_text(systems_toml([]))
    with pytest.raises(SystemExit) as info:
        example.main(["--systems", str(systems), "--metrics"])
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.endswith(": pip install opentelemetry-sdk\n"), err


def test_the_metrics_page_holds_the_session_cache_meter_alone():
    pytest.importorskip("opentelemetry.sdk.metrics")
    from trevix.auth.session_cache import METER

    provider, reader = example.metrics_provider()  # not installed: only its own meters record
    try:
        provider.get_meter(METER).create_counter("trevix.session_cache.seen").add(1)
        other = provider.get_meter("some.library").create_counter("requests")
        other.add(1, {"url": "https://h/?session=abc"})
        page = example.prometheus_text(reader)
    finally:
        provider.shutdown()
    assert "trevix_session_cache_seen_total 1" in page.splitlines()
    assert "requests" not in page and "session=abc" not in page


# ------------------------------------------------------------------------- the docs


def docs_mcp_section() -> str:
    page = (ROOT / "docs" / "library.md").read_text(encoding="utf-8")
    start = page.index("`examples/shared_mcp_server.py` is a complete shared MCP server")
    end = page.find("\n## ", start)
    return page[start : end if end >= 0 else len(page)]


def fenced(section: str, language: str) -> list[str]:
    return re.findall(rf"```{language}\n(.*?)```", section, re.S)


@needs_mcp
def test_the_documented_setup_gives_a_working_server(tmp_path):
    # The documented systems.toml and commands as they stand; only the hosts are the local
    # token endpoint and system API (the docs' example.net stands for them).
    if sys.version_info >= (3, 11):
        import tomllib
    else:
        import tomli as tomllib

    section = docs_mcp_section()
    [toml] = fenced(section, "toml")
    [commands] = fenced(section, "sh")
    lines = [ln.split("#")[0].strip() for ln in commands.splitlines() if ln.strip()]
    assert lines[0] == "pip install '.[mcp]'"  # from a checkout: the package is not published
    argv = lines[1].split()
    assert argv[:2] == ["python", "examples/shared_mcp_server.py"], lines
    [entry] = tomllib.loads(toml)["systems"]
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    env = {**os.environ, "NO_PROXY": "127.0.0.1,localhost", "TREVIX_HOME": str(home)}
    with DevServer() as dev:
        api = SystemApi(dev.key, "http://127.0.0.1:9")
        alias = entry["alias"]
        assert entry["token_endpoint"] == TOKEN_ENDPOINT
        local = {
            "url": dev.system_url(alias),
            "api_url": api.url + httpx.URL(entry["api_url"]).path,
        }
        (home / "systems.toml").write_text(
            toml.replace(entry["api_url"], local["api_url"]).replace(entry["url"], local["url"])
        )
        status = subprocess.run(
            [sys.executable, "-m", "trevix", "auth", "status"],
            capture_output=True,
            text=True,
            env=env,
            timeout=60,
        )
        # the API's base is a documented key: shown, not warned about
        assert "unknown key" not in status.stderr, status.stderr
        assert local["api_url"] in status.stdout, status.stdout
        args = [a for a in argv[2:] if a != "--port"]
        args = [a for a in args if not a.isdigit()]  # the documented port: any free one here
        proc, url = start_example(args, tmp_path / "server.log", env)
        try:
            session_id, _ = dev.create_session(user="reader")
            [result] = anyio.run(call, url, session_id, alias, 1, "/whoami")
            assert not result.is_error, text(result)
            assert json.loads(text(result)) == {"sub": "reader", "aud": alias}
            assert api.requests[-1][0] == httpx.URL(local["api_url"]).path + "/whoami"
        finally:
            stop(proc)
            api.close()


@needs_mcp
def test_a_port_taken_before_the_server_binds_it_is_not_taken_for_the_server(tmp_path, monkeypatch):
    # Another process listens on the port that free_port() handed out: a connection there
    # reaches it, not the example server, which exits (the address is in use) and is started
    # again on another port.
    foreign = socket.socket()
    foreign.bind(("127.0.0.1", 0))
    foreign.listen()
    taken = foreign.getsockname()[1]
    handed_out = iter([taken])
    real_free_port = free_port
    monkeypatch.setattr(
        sys.modules[__name__], "free_port", lambda: next(handed_out, None) or real_free_port()
    )
    env = {**os.environ, "NO_PROXY": "127.0.0.1,localhost"}
    with foreign, DevServer() as dev:
        systems = tmp_path / "systems.toml"
        systems.write_text(dev_systems_toml(dev, {"mirel": "http://127.0.0.1:9"}))
        proc, url = start_example(["--systems", str(systems)], tmp_path / "server.log", env)
        try:
            port = httpx.URL(url).port
            assert port != taken and port is not None and listens(proc, port)
        finally:
            stop(proc)


@pytest.mark.parametrize(
    "installed, free_threaded, reason",
    [
        (True, 0, None),
        (False, 0, "the mcp SDK is not installed: pip install '.[mcp]'"),
        (False, 1, "the mcp SDK is not installable on this interpreter: a free-threaded build"),
    ],
)
def test_the_skip_reason_says_why_the_sdk_is_missing(monkeypatch, installed, free_threaded, reason):
    real_find_spec = importlib.util.find_spec
    monkeypatch.setattr(
        importlib.util,
        "find_spec",
        lambda name, *a: (
            (real_find_spec("json") if installed else None)
            if name == "mcp"
            else real_find_spec(name, *a)
        ),
    )
    monkeypatch.setattr(sysconfig, "get_config_var", lambda name: free_threaded)
    said = _mcp_missing()
    assert said == reason if reason is None else said.startswith(reason)


# ------------------------------------------------------------ replicas sharing one Redis


def _shared_cache_missing() -> str | None:
    for name in ("redis", "cryptography"):
        if importlib.util.find_spec(name) is None:
            return f"the [redis] extra is not installed ({name}): pip install '.[redis]'"
    from trevix_redis import REDIS_SERVER

    return None if REDIS_SERVER else "redis-server is not installed"


SHARED_CACHE_MISSING = _shared_cache_missing()
needs_shared_cache = pytest.mark.skipif(
    SHARED_CACHE_MISSING is not None, reason=SHARED_CACHE_MISSING or ""
)


@needs_shared_cache
def test_redis_without_a_secret_does_not_start(tmp_path, monkeypatch, capsys):
    monkeypatch.delenv("TREVIX_CACHE_SECRET", raising=False)
    monkeypatch.delenv("TREVIX_CACHE_SECRET_FILE", raising=False)
    systems = tmp_path / "systems.toml"
    systems.write_text(systems_toml([]))
    with pytest.raises(SystemExit) as info:
        example.main(["--systems", str(systems), "--redis", "redis://127.0.0.1:1/0"])
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "no shared cache secret" in err


SECRET_A, SECRET_B = "a" * 32, "b" * 32


@pytest.mark.parametrize(
    "logout, metrics, cache, says",
    [
        (SECRET_A, SECRET_A, None, "the metrics secret is the logout secret: give the scraper"),
        pytest.param(
            SECRET_A,
            None,
            f"{SECRET_B}\n{SECRET_A}",  # the second of a rotation's list
            "the logout secret is the shared cache secret: give the login system",
            marks=needs_shared_cache,
        ),
        pytest.param(
            SECRET_B,
            SECRET_A,
            SECRET_A,
            "the metrics secret is the shared cache secret: give the scraper",
            marks=needs_shared_cache,
        ),
    ],
)
def test_one_secret_for_two_purposes_does_not_start(
    tmp_path, monkeypatch, capsys, logout, metrics, cache, says
):
    if metrics is not None:
        pytest.importorskip("opentelemetry.sdk.metrics")
    for name, value in (("LOGOUT", logout), ("METRICS", metrics), ("CACHE", cache)):
        monkeypatch.delenv(f"TREVIX_{name}_SECRET_FILE", raising=False)
        if value is None:
            monkeypatch.delenv(f"TREVIX_{name}_SECRET", raising=False)
        else:
            monkeypatch.setenv(f"TREVIX_{name}_SECRET", value)
    systems = tmp_path / "systems.toml"
    systems.write_text(systems_toml([]))
    args = ["--systems", str(systems)]
    args += [] if metrics is None else ["--metrics"]
    args += [] if cache is None else ["--redis", "redis://127.0.0.1:1/0"]
    with pytest.raises(SystemExit) as info:
        example.main(args)
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and says in err, err
    assert SECRET_A not in err and SECRET_B not in err


@contextlib.contextmanager
def two_replicas(
    where: Path, env: dict[str, str], per_replica: tuple[tuple[list[str], dict[str, str]], ...] = ()
) -> Iterator[tuple[DevServer, list[str]]]:
    """The development token server and two replicas of the example over one redis-server:
    (the server, each replica's MCP endpoint); their logs in where/replica<n>.log. Each entry of
    `per_replica` gives a replica more arguments and environment."""
    from trevix_redis import RedisServer

    with DevServer() as dev, RedisServer() as redis_server:
        api = SystemApi(dev.key, "http://127.0.0.1:9")
        systems = where / "systems.toml"
        systems.write_text(dev_systems_toml(dev, {a: f"{api.url}/{a}" for a in SYSTEMS}))
        replicas = []
        try:
            for n, (more_args, more_env) in enumerate(per_replica or (([], {}),) * 2):
                args = ["--systems", str(systems), "--redis", redis_server.url, *more_args]
                log = where / f"replica{n}.log"
                replicas.append(start_example(args, log, {**env, **more_env}))
            yield dev, [url for _, url in replicas]
        finally:
            for proc, _ in replicas:
                stop(proc)
            api.close()


@needs_mcp
@needs_shared_cache
def test_two_replicas_share_one_exchange_per_user_and_system(tmp_path):
    secret = tmp_path / "cache-secret"
    secret.write_text(os.urandom(32).hex() + "\n")
    secret.chmod(0o600)
    env = {**os.environ, "NO_PROXY": "127.0.0.1,localhost", "TREVIX_CACHE_SECRET_FILE": str(secret)}
    env.pop("TREVIX_CACHE_SECRET", None)
    with two_replicas(tmp_path, env) as (dev, urls):
        users = {dev.create_session(user=f"user{i}")[0]: f"user{i}" for i in range(3)}
        outcomes: list[tuple[str, str, Any]] = []

        async def one(url: str, session_id: str, alias: str) -> None:
            for result in await call(url, session_id, alias, n=2):
                outcomes.append((session_id, alias, result))

        async def main() -> None:
            async with anyio.create_task_group() as tg:
                for url in urls:
                    for session_id in users:
                        for alias in SYSTEMS:
                            tg.start_soon(one, url, session_id, alias)

        anyio.run(main)
    assert len(outcomes) == 2 * len(users) * len(SYSTEMS) * 2
    for session_id, alias, result in outcomes:
        assert not result.is_error, text(result)
        assert json.loads(text(result)) == {"sub": users[session_id], "aud": alias}
    # Both replicas, every user asking through each: one exchange per (user, system).
    assert dev.stats()["issued"] == {a: len(users) for a in SYSTEMS}
    for n in range(2):
        logged = (tmp_path / f"replica{n}.log").read_text(errors="replace")
        assert "called mirel /whoami" in logged
        assert not any(session_id in logged for session_id in users)


@dataclass
class Fleet:
    dev: DevServer
    urls: list[str]  # each replica's MCP endpoint
    logout_secret: str
    metrics_secret: str  # replica 1's; replica 0 serves its metrics to anyone

    def base(self, n: int) -> str:
        return self.urls[n].removesuffix("/mcp")

    def issued(self) -> int:
        return sum(self.dev.stats()["issued"].values())


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    """Two replicas over one redis-server, with the same cache secret and logout secret, both
    serving their metrics: replica 1 under a metrics secret, replica 0 without one."""
    if MCP_MISSING or SHARED_CACHE_MISSING or METRICS_MISSING:
        pytest.skip(MCP_MISSING or SHARED_CACHE_MISSING or METRICS_MISSING)
    where = tmp_path_factory.mktemp("fleet")
    cache_secret, logout_secret = where / "cache-secret", where / "logout-secret"
    metrics_secret = where / "metrics-secret"
    logout_text, metrics_text = os.urandom(32).hex(), os.urandom(32).hex()
    for path, value in (
        (cache_secret, os.urandom(32).hex()),
        (logout_secret, logout_text),
        (metrics_secret, metrics_text),
    ):
        path.write_text(value + "\n")
        path.chmod(0o600)
    env = {
        **os.environ,
        "NO_PROXY": "127.0.0.1,localhost",
        "TREVIX_CACHE_SECRET_FILE": str(cache_secret),
        "TREVIX_LOGOUT_SECRET_FILE": str(logout_secret),
    }
    for name in ("TREVIX_CACHE_SECRET", "TREVIX_LOGOUT_SECRET", *METRICS_SECRET_VARS):
        env.pop(name, None)
    per_replica = (
        (["--metrics"], {}),
        (["--metrics"], {"TREVIX_METRICS_SECRET_FILE": str(metrics_secret)}),
    )
    with two_replicas(where, env, per_replica) as (dev, urls):
        yield Fleet(dev, urls, logout_text, metrics_text)


def alternating(urls: list[str]) -> Any:
    """An httpx2 transport that sends each request to the next replica in turn, as a load
    balancer without sticky routing does; `served` lists the replica of each request."""
    import httpx2

    class Alternating(httpx2.AsyncBaseTransport):
        def __init__(self) -> None:
            self.inner = httpx2.AsyncHTTPTransport()
            self.served: list[int] = []

        async def handle_async_request(self, request: Any) -> Any:
            n = len(self.served) % len(urls)
            self.served.append(n)
            target = httpx2.URL(urls[n])
            request.url = request.url.copy_with(host=target.host, port=target.port)
            request.headers["Host"] = f"{target.host}:{target.port}"
            return await self.inner.handle_async_request(request)

        async def aclose(self) -> None:
            await self.inner.aclose()

    return Alternating()


def whoami(alias: str = "mirel") -> tuple[str, dict]:
    return "call_system", {"alias": alias, "path": "/whoami"}


@needs_mcp
@needs_shared_cache
@pytest.mark.parametrize("mode", ["legacy", "auto"])  # with the handshake, or without
def test_one_client_served_by_both_replicas_in_turn(fleet, mode):
    session_id, _ = fleet.dev.create_session(user="roamer")
    transport = alternating(fleet.urls)
    issued = fleet.issued()
    calls = [whoami()] * 4
    results = anyio.run(call_tools, fleet.urls[0], session_id, calls, transport, mode)
    for result in results:
        assert not result.is_error, text(result)
        assert json.loads(text(result)) == {"sub": "roamer", "aud": "mirel"}
    # The handshake and every tool call went to both, one after the other: no request
    # depended on the replica that served the one before.
    assert len(transport.served) >= 6 and set(transport.served) == {0, 1}
    assert fleet.issued() == issued + 1


def back_channel(fleet: Fleet, n: int, body: Any, auth: str | None, raw: bytes | None = None):
    headers = {} if auth is None else {"Authorization": auth}
    if raw is not None:
        return httpx.post(f"{fleet.base(n)}/logout", content=raw, headers=headers)
    return httpx.post(f"{fleet.base(n)}/logout", json=body, headers=headers)


@needs_mcp
@needs_shared_cache
@pytest.mark.parametrize("how", ["the logout tool", "the back channel"])
def test_a_logout_on_one_replica_reaches_the_other(fleet, how):
    session_id, _ = fleet.dev.create_session(user="leaving")
    bystander, _ = fleet.dev.create_session(user="staying")
    for who in (session_id, bystander):
        for url in fleet.urls:
            assert not anyio.run(call_tools, url, who, [whoami()])[0].is_error
    issued = fleet.issued()
    assert issued >= 2
    if how == "the logout tool":
        [said] = anyio.run(call_tools, fleet.urls[1], session_id, [("logout", {})])
        assert not said.is_error and "forgot your session's tokens" in text(said), text(said)
    else:
        reply = back_channel(fleet, 1, {"session_id": session_id}, f"Bearer {fleet.logout_secret}")
        assert reply.status_code == 204, reply.text
    # The other replica exchanges anew for the user who left, not for the one who stayed.
    assert not anyio.run(call_tools, fleet.urls[0], session_id, [whoami()])[0].is_error
    assert not anyio.run(call_tools, fleet.urls[0], bystander, [whoami()])[0].is_error
    assert fleet.issued() == issued + 1


@needs_mcp
@needs_shared_cache
@pytest.mark.parametrize(
    "auth, body, raw, status",
    [
        (None, "session", None, 401),
        ("Bearer wrong-secret", "session", None, 401),
        ("Bearer session", "session", None, 401),  # the session id alone proves nothing
        ("Basic secret", "session", None, 401),
        ("secret", "session", None, 401),
        ("Bearer secret", None, b"not json", 400),
        ("Bearer secret", {"session_id": 5}, None, 400),
        ("Bearer secret", {"session_id": ""}, None, 400),
        ("Bearer secret", ["session"], None, 400),
        ("Bearer secret", None, b'{"session_id": "' + b"x" * 5000 + b'"}', 413),
    ],
)
def test_a_back_channel_logout_that_is_not_proved_or_not_well_formed_is_refused(
    fleet, auth, body, raw, status
):
    session_id, _ = fleet.dev.create_session(user="target")
    assert not anyio.run(call_tools, fleet.urls[0], session_id, [whoami()])[0].is_error
    issued = fleet.issued()
    fill = {"secret": fleet.logout_secret, "session": session_id}
    if auth is not None:
        auth = " ".join(fill.get(word, word) for word in auth.split(" "))
    if body == "session":
        body = {"session_id": session_id}
    reply = back_channel(fleet, 1, body, auth, raw)
    assert reply.status_code == status, reply.text
    assert fleet.logout_secret not in reply.text and session_id not in reply.text
    # The token is kept on both replicas.
    for url in fleet.urls:
        assert not anyio.run(call_tools, url, session_id, [whoami()])[0].is_error
    assert fleet.issued() == issued


# -------------------------------------------------------------- the metrics page of a replica


def scrape(fleet: Fleet, n: int, auth: str | None = "the right one") -> httpx.Response:
    if auth == "the right one":
        auth = f"Bearer {fleet.metrics_secret}" if n == 1 else None
    headers = {} if auth is None else {"Authorization": auth}
    return httpx.get(f"{fleet.base(n)}/metrics", headers=headers)


SAMPLE = re.compile(r"([a-z_]+)(?:\{(.*)\})? (\S+)")
LABEL = re.compile(r'([a-z_]+)="([^"]*)"')
LABEL_NAMES = {"level", "backend", "outcome", "transition", "reason", "le"}


def samples(page: str) -> dict[tuple[str, tuple[tuple[str, str], ...]], float]:
    """(name, labels) -> value of every sample line of a Prometheus text page."""
    found = {}
    for line in page.splitlines():
        if line.startswith("#"):
            continue
        match = SAMPLE.fullmatch(line)
        assert match is not None, line
        labels = tuple(LABEL.findall(match.group(2) or ""))
        found[match.group(1), labels] = float(match.group(3))
    return found


def counted(page: str, name: str, **labels: str) -> float:
    """The sum of the samples of counter `name` whose labels include `labels`."""
    return sum(
        value
        for (sample, have), value in samples(page).items()
        if sample == f"trevix_session_cache_{name}_total" and set(labels.items()) <= set(have)
    )


@needs_mcp
@needs_shared_cache
def test_the_metrics_pages_count_real_traffic_and_name_no_user(fleet):
    users = [fleet.dev.create_session(user=f"counted{i}")[0] for i in range(2)]
    before = [scrape(fleet, n).text for n in range(2)]
    issued = fleet.issued()
    # Each user starts on a replica of their own, then goes on to the other, and back.
    for first, session_id in enumerate(users):
        for n in (first, 1 - first, first, 1 - first):
            [result] = anyio.run(call_tools, fleet.urls[n], session_id, [whoami()])
            assert not result.is_error, text(result)
    assert fleet.issued() == issued + len(users)
    exchanged = 0.0
    for n in range(2):
        reply = scrape(fleet, n)
        assert reply.status_code == 200, reply.text
        assert reply.headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
        page = reply.text
        assert not any(session_id in page for session_id in users) and "eyJ" not in page
        for _, labels in samples(page):  # fixed words only: no digest, alias or token
            for label, value in labels:
                assert label in LABEL_NAMES, label
                assert re.fullmatch("[0-9.e+-]+|[+]Inf" if label == "le" else "[a-z_]+", value)
        for name in ("hits", "misses"):
            assert counted(page, name) > counted(before[n], name), (n, name)
        exchanged += counted(page, "exchanges", outcome="ok")
        exchanged -= counted(before[n], "exchanges", outcome="ok")
    assert exchanged == len(users)  # the fleet's pages together: each exchange once


@needs_mcp
@needs_shared_cache
@pytest.mark.parametrize(
    "n, method, path, auth, status",
    [
        (0, "GET", "/metrics", None, 200),  # a replica given no metrics secret
        (1, "GET", "/metrics", None, 401),
        (1, "GET", "/metrics", "Bearer wrong-secret", 401),
        (1, "GET", "/metrics", "Basic metrics", 401),
        (1, "GET", "/metrics", "Bearer logout", 401),  # the login system's secret is not enough
        (1, "GET", "/metrics", "Bearer metrics", 200),
        (1, "POST", "/metrics", "Bearer metrics", 405),
        (1, "POST", "/logout", "Bearer metrics", 401),  # nor does the scraper's log anyone out
    ],
)
def test_the_metrics_secret_opens_the_metrics_page_only(fleet, n, method, path, auth, status):
    fill = {"metrics": fleet.metrics_secret, "logout": fleet.logout_secret}
    headers = {}
    if auth is not None:
        headers["Authorization"] = " ".join(fill.get(word, word) for word in auth.split(" "))
    body = {"session_id": fleet.dev.create_session(user="scraped")[0]}
    reply = httpx.request(method, fleet.base(n) + path, json=body, headers=headers)
    assert reply.status_code == status, reply.text
    assert fleet.metrics_secret not in reply.text and fleet.logout_secret not in reply.text
    if status == 401:
        assert reply.headers["www-authenticate"] == "Bearer"
    if status == 200:  # the cache's own page, whatever traffic came before this case
        assert "# TYPE trevix_session_cache_hits_total counter" in reply.text
