"""The development token endpoint: sessions, signed JWTs, failure injection, stats, the command."""

from __future__ import annotations

import base64
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone

import httpx
import pytest

from trevix.cli import main
from trevix.devserver import TOKEN_ENDPOINT, DevServer, decode_jwt, sign_jwt
from trevix_fakes import run_threads


@pytest.fixture
def client():
    with httpx.Client(trust_env=False, timeout=10) as c:
        yield c


@pytest.fixture
def dev():
    with DevServer(token_ttl=600, session_ttl=900) as server:
        yield server


def _login(client, url, **body):
    resp = client.post(url + "/login", json=body)
    assert resp.status_code == 200, resp.text
    return resp.json()


def _token(client, url, session_id):
    return client.post(url, json={"session_id": session_id})


# ----------------------------------------------------------------------- login


def test_login_creates_a_session_with_its_expiry(client, dev):
    before = datetime.now(timezone.utc).timestamp()
    reply = _login(client, dev.url)
    expires_at = datetime.fromisoformat(reply["expires_at"])
    assert expires_at.tzinfo is not None
    assert reply["expires_in"] == 900
    assert (
        before + 900 - 1 <= expires_at.timestamp() <= datetime.now(timezone.utc).timestamp() + 900
    )
    assert isinstance(reply["session_id"], str) and len(reply["session_id"]) >= 16


def test_login_honours_a_requested_lifetime_and_makes_distinct_sessions(client, dev):
    a = _login(client, dev.url, expires_in=30)
    b = _login(client, dev.url, expires_in=30)
    assert a["session_id"] != b["session_id"]
    assert a["expires_in"] == 30
    left = datetime.fromisoformat(a["expires_at"]).timestamp() - time.time()
    assert 0 < left <= 30
    assert dev.stats()["logins"] == 2


@pytest.mark.parametrize(
    "body",
    [
        {"expires_in": 0},
        {"expires_in": -5},
        {"expires_in": "60"},
        {"expires_in": True},
        {"user": ""},
        {"user": 3},
    ],
)
def test_login_refuses_bad_parameters(client, dev, body):
    resp = client.post(dev.url + "/login", json=body)
    assert resp.status_code == 400
    assert dev.stats()["logins"] == 0


def test_login_refuses_a_body_that_is_not_json(client, dev):
    resp = client.post(dev.url + "/login", content=b"{nope")
    assert resp.status_code == 400


@pytest.mark.parametrize(
    "raw",
    [
        b'{"expires_in": NaN}',
        b'{"expires_in": Infinity}',
        b'{"expires_in": 1e300}',
        b'{"expires_in": 3153600001}',
        b'{"expires_in": ' + b"[" * 20_000 + b"]" * 20_000 + b"}",
    ],
    ids=["nan", "infinity", "1e300", "beyond-100-years", "nested"],
)
def test_login_refuses_lifetimes_and_bodies_it_cannot_use(client, dev, raw):
    resp = client.post(dev.url + "/login", content=raw)
    assert resp.status_code == 400 and "error" in resp.json()
    assert dev.stats()["logins"] == 0
    # and the token endpoint refuses a nested body the same way, counting it
    resp = client.post(
        dev.system_url("mirel") + TOKEN_ENDPOINT, content=b"[" * 20_000 + b"]" * 20_000
    )
    assert resp.status_code == 400
    assert dev.stats()["rejected"] == {"mirel": 1}


# ---------------------------------------------------------------------- tokens


@pytest.mark.parametrize(
    ("path", "system"),
    [
        ("/mirel" + TOKEN_ENDPOINT, "mirel"),
        ("/vantor" + TOKEN_ENDPOINT + "/", "vantor"),
        (TOKEN_ENDPOINT, "default"),
        ("/mirel" + TOKEN_ENDPOINT + "?x=1", "mirel"),
    ],
)
def test_token_endpoint_issues_a_signed_jwt_whose_exp_matches(client, dev, path, system):
    session = _login(client, dev.url)
    resp = _token(client, dev.url + path, session["session_id"])
    assert resp.status_code == 200
    body = resp.json()
    assert set(body) == {"jwt", "expires_in"}
    assert body["expires_in"] == 600
    claims = decode_jwt(body["jwt"], dev.key)
    assert claims["aud"] == system
    assert claims["exp"] == claims["iat"] + 600
    assert abs(claims["iat"] - time.time()) < 5
    # The session id itself is not part of the token.
    assert (
        session["session_id"]
        not in base64.urlsafe_b64decode(body["jwt"].split(".")[1] + "==").decode()
    )
    assert dev.stats()["requests"] == {system: 1}


def test_every_token_is_new(client, dev):
    sid = _login(client, dev.url)["session_id"]
    url = dev.system_url("mirel") + TOKEN_ENDPOINT
    jwts = {_token(client, url, sid).json()["jwt"] for _ in range(3)}
    assert len(jwts) == 3


def test_unknown_and_expired_sessions_get_401(client, dev):
    url = dev.system_url("mirel") + TOKEN_ENDPOINT
    expired, _ = dev.create_session(expires_in=-1)
    assert _token(client, url, "no-such-session").status_code == 401
    assert _token(client, url, expired).status_code == 401
    stats = dev.stats()
    assert stats["requests"] == {"mirel": 2}
    assert stats["rejected"] == {"mirel": 2}
    assert stats["issued"] == {}


@pytest.mark.parametrize("raw", [b"not json", b"[1, 2]", b'{"session_id": 5}', b"{}", b'"text"'])
def test_malformed_token_requests_get_400_and_are_counted(client, dev, raw):
    resp = client.post(dev.system_url("mirel") + TOKEN_ENDPOINT, content=raw)
    assert resp.status_code == 400
    assert dev.stats()["requests"] == {"mirel": 1}
    assert dev.stats()["rejected"] == {"mirel": 1}


@pytest.mark.parametrize(
    ("method", "path"),
    [
        ("POST", "/mirel/api/auth"),
        ("POST", "/a/b" + TOKEN_ENDPOINT),
        ("GET", "/mirel" + TOKEN_ENDPOINT),
        ("GET", "/"),
    ],
)
def test_other_paths_are_not_found_and_not_counted(client, dev, method, path):
    resp = client.request(method, dev.url + path, json={"session_id": "x"})
    assert resp.status_code == 404
    assert dev.stats()["requests"] == {}


# ----------------------------------------------------------- failure injection


def test_a_down_system_answers_503_while_others_work(client):
    with DevServer(down_systems=["ledger"]) as dev:
        sid, _ = dev.create_session()
        assert _token(client, dev.system_url("ledger") + TOKEN_ENDPOINT, sid).status_code == 503
        assert _token(client, dev.system_url("mirel") + TOKEN_ENDPOINT, sid).status_code == 200
        stats = dev.stats()
    assert stats["requests"] == {"ledger": 1, "mirel": 1}
    assert stats["failed"] == {"ledger": 1}
    assert stats["issued"] == {"mirel": 1}


@pytest.mark.parametrize(("rate", "expected"), [(0.0, {200}), (1.0, {503}), (0.5, {200, 503})])
def test_failure_rate(client, rate, expected):
    with DevServer(failure_rate=rate, seed=7) as dev:
        sid, _ = dev.create_session()
        url = dev.system_url("mirel") + TOKEN_ENDPOINT
        codes = [_token(client, url, sid).status_code for _ in range(40)]
        stats = dev.stats()
    assert set(codes) == expected
    assert stats["failed"].get("mirel", 0) == codes.count(503)
    assert stats["issued"].get("mirel", 0) == codes.count(200)


def test_latency_delays_replies_without_blocking_the_server(client):
    # A request held by the latency does not keep /stats or /login from answering.
    with DevServer(latency=2.0) as dev:
        sid, _ = dev.create_session()
        slow = threading.Thread(
            target=_token, args=(client, dev.system_url("slow") + TOKEN_ENDPOINT, sid)
        )
        slow.start()
        try:
            for _ in range(200):
                if dev.stats()["requests"].get("slow"):
                    break
                time.sleep(0.01)
            assert client.get(dev.url + "/stats").json()["requests"] == {"slow": 1}
            assert client.get(dev.url + "/stats").json()["issued"] == {}
        finally:
            slow.join()
        assert dev.stats()["issued"] == {"slow": 1}


@pytest.mark.parametrize(
    "kwargs",
    [
        {"latency": -0.1},
        {"failure_rate": 1.5},
        {"failure_rate": -0.1},
        {"token_ttl": 0},
        {"session_ttl": -1},
    ],
)
def test_bad_settings_are_refused(kwargs):
    with pytest.raises(ValueError):
        DevServer(**kwargs)


# ----------------------------------------------------------------------- stats


def test_stats_count_concurrent_requests_per_system(client, dev):
    sid, _ = dev.create_session()
    systems = ["mirel", "vantor", "quill", "ledger"]

    def ask(system):
        with httpx.Client(trust_env=False, timeout=10) as c:
            for _ in range(5):
                assert _token(c, dev.system_url(system) + TOKEN_ENDPOINT, sid).status_code == 200

    run_threads([threading.Thread(target=ask, args=(s,)) for s in systems for _ in range(4)])
    stats = client.get(dev.url + "/stats").json()
    assert stats["requests"] == {s: 20 for s in sorted(systems)}
    assert stats["issued"] == stats["requests"]
    assert list(stats["requests"]) == sorted(systems)


# ------------------------------------------------------------------- signing


def test_each_server_signs_with_its_own_random_key_unless_given_one():
    a, b = DevServer(), DevServer()
    c = DevServer(key=b"k" * 32)
    try:
        assert a.key != b.key and len(a.key) >= 32
        assert c.key == b"k" * 32
    finally:
        for s in (a, b, c):
            s.stop()


def _tamper(token: str) -> str:
    header, payload, sig = token.split(".")
    claims = json.loads(base64.urlsafe_b64decode(payload + "=="))
    claims["exp"] += 1
    forged = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return f"{header}.{forged}.{sig}"


def _alg_none(token: str) -> str:
    _, payload, sig = token.split(".")
    header = base64.urlsafe_b64encode(b'{"alg":"none"}').rstrip(b"=").decode()
    return f"{header}.{payload}.{sig}"


@pytest.mark.parametrize(
    ("mangle", "key"),
    [
        (lambda t: t, b"other-key-other-key"),
        (_tamper, b"secret-key-secret"),
        (_alg_none, b"secret-key-secret"),
        (lambda t: t.rsplit(".", 1)[0], b"secret-key-secret"),
        (lambda t: "a.b.c", b"secret-key-secret"),
        (lambda t: t[:-3] + "AAA", b"secret-key-secret"),
    ],
    ids=["wrong-key", "tampered-payload", "alg-none", "two-parts", "garbage", "bad-signature"],
)
def test_decode_refuses_what_was_not_signed_with_the_key(mangle, key):
    token = sign_jwt({"sub": "dev", "exp": 1}, b"secret-key-secret")
    assert decode_jwt(token, b"secret-key-secret") == {"sub": "dev", "exp": 1}
    with pytest.raises(ValueError):
        decode_jwt(mangle(token), key)


def test_stop_releases_the_port(client):
    dev = DevServer().start()
    url = dev.url
    dev.stop()
    with pytest.raises(httpx.ConnectError):
        client.get(url + "/stats")


def _idle_clients(dev: DevServer, n: int) -> list[socket.socket]:
    """Connections that send nothing; each is known to the server once /stats answers after them."""
    socks = [socket.create_connection((dev.host, dev.port), timeout=30) for _ in range(n)]
    with httpx.Client(trust_env=False, timeout=10) as c:
        assert c.get(dev.url + "/stats").status_code == 200
    return socks


def _read_to_end(sock: socket.socket) -> bytes:
    data = b""
    while chunk := sock.recv(
        4096
    ):  # the socket's timeout fails the test if the server never closes
        data += chunk
    return data


def test_stop_returns_whatever_the_clients_do():
    dev = DevServer(latency=60).start()
    idle = _idle_clients(dev, 20)
    sid, _ = dev.create_session()
    slow = socket.create_connection(
        (dev.host, dev.port), timeout=30
    )  # a request inside its latency
    body = json.dumps({"session_id": sid}).encode()
    slow.sendall(
        b"POST /mirel"
        + TOKEN_ENDPOINT.encode()
        + b" HTTP/1.0\r\nContent-Length: "
        + str(len(body)).encode()
        + b"\r\n\r\n"
        + body
    )
    try:
        for _ in range(3000):
            if dev.stats()["requests"].get("mirel"):
                break
            time.sleep(0.01)
        stopper = threading.Thread(target=dev.stop)
        stopper.start()
        stopper.join(30)
        assert not stopper.is_alive(), "stop() waits for its clients"
        for sock in idle:
            assert _read_to_end(sock) == b""  # closed by the server, no reply
        reply = _read_to_end(slow)  # cut short: a reply or none, and the connection closed
        assert reply == b"" or reply.startswith(b"HTTP/1.0 ")
    finally:
        for sock in [*idle, slow]:
            sock.close()


def test_an_idle_connection_is_closed_after_the_read_timeout():
    with DevServer(read_timeout=0.2) as dev:
        [sock] = _idle_clients(dev, 1)
        with sock:
            assert sock.recv(1024) == b""  # closed by the server, without a reply
        with httpx.Client(trust_env=False, timeout=10) as c:  # and the server still serves
            assert c.get(dev.url + "/stats").status_code == 200


@pytest.mark.parametrize("read_timeout", [0, -1, float("nan"), float("inf")])
def test_the_read_timeout_must_be_positive_and_finite(read_timeout):
    with pytest.raises(ValueError):
        DevServer(read_timeout=read_timeout)


# ------------------------------------------------------------------- command


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["dev-server", "--port", "0", "--secret-file", "{missing}"], "cannot read"),
        (["dev-server", "--port", "0", "--secret-file", "{short}"], "at least 16 bytes"),
        (["dev-server", "--port", "{busy}"], "cannot listen"),
    ],
)
def test_dev_server_command_failures(tmp_path, capsys, argv, message):
    short = tmp_path / "short"
    short.write_bytes(b"tiny\n")
    with DevServer() as busy:
        argv = [a.format(missing=tmp_path / "nope", short=short, busy=busy.port) for a in argv]
        assert main(argv) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err


@pytest.mark.parametrize(
    "argv",
    [["--failure-rate", "2"], ["--latency", "-1"], ["--port", "70000"], ["--token-ttl", "0"]],
)
def test_dev_server_usage_errors(capsys, argv):
    with pytest.raises(SystemExit) as exc:
        main(["dev-server", *argv])
    assert exc.value.code == 2


STOPPED = {signal.SIGINT: 130, signal.SIGTERM: 0}


def _run_server(*args: str, env: dict[str, str] | None = None) -> tuple[subprocess.Popen[str], str]:
    proc = subprocess.Popen(
        [sys.executable, "-m", "trevix", "dev-server", "--port", "0", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, **(env or {})},
    )
    assert proc.stdout is not None
    first = proc.stdout.readline()
    assert first.startswith("trevix dev-server listening on http://127.0.0.1:"), first
    return proc, first.split()[-1]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_dev_server_stops_on_a_signal_whatever_its_clients_do(sig):
    proc, url = _run_server("--latency", "60")
    host, port = url.rsplit("/", 1)[-1].rsplit(":", 1)
    socks = [socket.create_connection((host, int(port)), timeout=30) for _ in range(5)]
    try:
        with httpx.Client(trust_env=False, timeout=10) as c:
            assert c.get(url + "/stats").status_code == 200  # the idle ones are accepted by now
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=30)  # before: ran until the clients went away
    finally:
        for s in socks:
            s.close()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    # Ctrl-C is an interruption (130, as for every command); SIGTERM a request to stop (0)
    assert proc.returncode == STOPPED[sig], err
    assert "stopped" in out and "Traceback" not in err
    assert err == ("trevix: interrupted\n" if sig == signal.SIGINT else ""), err


def test_a_client_that_disconnects_early_is_one_line_in_verbose_mode():
    proc, url = _run_server("--verbose", "--latency", "1")
    host, port = url.rsplit("/", 1)[-1].rsplit(":", 1)
    try:
        with httpx.Client(trust_env=False, timeout=10) as c:
            sid = c.post(url + "/login", json={}).json()["session_id"]
            body = json.dumps({"session_id": sid}).encode()
            sock = socket.create_connection((host, int(port)), timeout=30)
            sock.sendall(
                b"POST /mirel"
                + TOKEN_ENDPOINT.encode()
                + b" HTTP/1.0\r\nContent-Length: "
                + str(len(body)).encode()
                + b"\r\n\r\n"
                + body
            )
            for _ in range(3000):  # the server is inside the latency of this request ...
                if c.get(url + "/stats").json()["requests"].get("mirel"):
                    break
                time.sleep(0.01)
            # ... when the client resets the connection
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            for _ in range(3000):  # the reply to the reset connection has been attempted
                if c.get(url + "/stats").json()["issued"].get("mirel"):
                    break
                time.sleep(0.01)
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0
    assert "Traceback" not in err and "Exception" not in err, err
    [line] = [ln for ln in err.splitlines() if "disconnected early" in ln]
    assert line.startswith("127.0.0.1 disconnected early: ")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_dev_server_runs_as_a_process_and_stops_cleanly(client, sig):
    secret = "a-development-key-of-enough-length"
    proc, url = _run_server(
        "--down", "ledger", "--token-ttl", "120", env={"TREVIX_DEV_SECRET": secret}
    )
    try:
        sid = _login(client, url)["session_id"]
        ok = _token(client, f"{url}/mirel{TOKEN_ENDPOINT}", sid)
        assert ok.status_code == 200
        claims = decode_jwt(ok.json()["jwt"], secret.encode())
        assert claims["exp"] - claims["iat"] == 120
        assert _token(client, f"{url}/ledger{TOKEN_ENDPOINT}", sid).status_code == 503
        assert client.get(url + "/stats").json()["requests"] == {"ledger": 1, "mirel": 1}
    finally:
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == STOPPED[sig]
    assert "stopped" in out
    assert "Traceback" not in err


# ------------------------------------------------------------------------ the API


def _bearer(jwt: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {jwt}"}


def test_whoami_answers_with_the_claims_of_the_callers_jwt(client, dev):
    sid = _login(client, dev.url, user="ada")["session_id"]
    jwt = _token(client, dev.system_url("mirel") + TOKEN_ENDPOINT, sid).json()["jwt"]
    reply = client.get(dev.api_url("mirel") + "/whoami", headers=_bearer(jwt))
    assert reply.status_code == 200
    assert reply.json() == {"system": "mirel", "claims": decode_jwt(jwt, dev.key)}
    assert reply.json()["claims"]["sub"] == "ada"
    # The system "default" has its API at the root too, as its token endpoint.
    jwt = _token(client, dev.url + TOKEN_ENDPOINT, sid).json()["jwt"]
    assert client.get(dev.url + "/api/whoami", headers=_bearer(jwt)).status_code == 200


@pytest.mark.parametrize(
    ("headers", "status", "error"),
    [
        ({}, 401, "no token: send the system's JWT as 'Authorization: Bearer <jwt>'"),
        ({"Authorization": "Basic YTpi"}, 401, "no token"),
        ({"Authorization": "Bearer"}, 401, "no token"),
        ("foreign-key", 401, "not a token of this server: JWT signature does not match"),
        ("expired", 401, "the token has expired"),
        ("other-system", 403, "the token was issued for 'vantor', not for 'mirel'"),
        ({"Authorization": "Bearer not.a.jwt"}, 401, "not a token of this server: malformed JWT"),
    ],
)
def test_whoami_refuses_a_missing_or_foreign_token(client, dev, headers, status, error):
    now = int(time.time())
    claims = {"sub": "dev", "aud": "mirel", "iat": now, "exp": now + 60}
    if headers == "foreign-key":
        headers = _bearer(sign_jwt(claims, b"another server's key of 32 bytes"))
    elif headers == "expired":
        headers = _bearer(sign_jwt({**claims, "exp": now - 1}, dev.key))
    elif headers == "other-system":
        headers = _bearer(sign_jwt({**claims, "aud": "vantor"}, dev.key))
    reply = client.get(dev.api_url("mirel") + "/whoami", headers=headers)
    assert reply.status_code == status
    assert reply.json()["error"].startswith(error)
    if status == 401:
        assert reply.headers["WWW-Authenticate"].startswith("Bearer ")


def test_the_banner_shows_commands_that_work(tmp_path):
    proc, url = _run_server()
    try:
        assert proc.stdout is not None
        banner = [proc.stdout.readline().strip() for _ in range(8)]
        commands = [line.split() for line in banner if line.startswith("trevix ")]
        assert [c[:3] for c in commands] == [
            ["trevix", "system", "add"],
            ["trevix", "auth", "login"],
        ]
        home = ["--home", str(tmp_path / "home")]
        env = {**os.environ, "NO_PROXY": "127.0.0.1,localhost"}
        for command in commands:
            done = subprocess.run(
                [sys.executable, "-m", "trevix", *command[1:], *home],
                capture_output=True,
                text=True,
                env=env,
                timeout=60,
            )
            assert done.returncode == 0, done.stderr
        token = subprocess.run(
            [sys.executable, "-m", "trevix", "auth", "token", "mirel", *home],
            capture_output=True,
            text=True,
            env=env,
            timeout=60,
        )
        assert token.returncode == 0, token.stderr
        api = commands[0][commands[0].index("--api-url") + 1]
        with httpx.Client(trust_env=False, timeout=10) as c:
            reply = c.get(api + "/whoami", headers=_bearer(token.stdout.strip()))
        assert reply.status_code == 200 and reply.json()["system"] == "mirel"
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=30)
