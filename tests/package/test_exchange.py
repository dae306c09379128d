"""The cheaper token-endpoint exchange: used only in place of httpx's own post, the same request
on the wire, environment settings still applied, nothing shared between calls or processes."""

from __future__ import annotations

import functools
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time
import types
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import httpx
import pytest

from trevix.auth import _exchange
from trevix_fakes import TokenServer

FAR = {"jwt": "the-jwt", "expires_in": 600}


def by_session(tm, system):
    return tm.get_token_by_session("sess-1", system["alias"])


def by_fetch(tm, system):
    return tm._fetch_token(system["system_key"], system["url"], system["token_endpoint"])


WAYS = {"get_token_by_session": by_session, "_fetch_token": by_fetch}


@pytest.fixture
def counted(monkeypatch):
    """Counts the calls of the helper's post."""
    calls = []
    real = _exchange.post

    def post(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(_exchange, "post", post)
    return calls


def wire(rec) -> tuple:
    headers = {k: v for k, v in rec.headers.items() if k != "host"}
    return rec.method, rec.path, headers, rec.raw


@pytest.mark.parametrize("way", sorted(WAYS))
def test_httpx_own_post_goes_through_the_helper_with_the_same_request(
    tm, system, token_server, counted, way
):
    token_server.reply(system["token_endpoint"], body=FAR)
    assert WAYS[way](tm, system) == "the-jwt"
    assert len(counted) == 1
    url = system["url"] + system["token_endpoint"]
    httpx.post(url, json={"session_id": "sess-1"}, timeout=10)
    through_helper, through_httpx = token_server.requests
    assert wire(through_helper) == wire(through_httpx)


def wrapped(post):
    @functools.wraps(post)
    def wrapper(*args, **kwargs):
        wrapper.calls.append((args, kwargs))
        return post(*args, **kwargs)

    wrapper.calls = []
    return wrapper


@pytest.mark.parametrize("way", sorted(WAYS))
@pytest.mark.parametrize("where", ["httpx.post", "module httpx"])
def test_a_replaced_post_is_called_as_it_is(
    tm, tm_module, system, token_server, counted, monkeypatch, way, where
):
    token_server.reply(system["token_endpoint"], body=FAR)
    wrapper = wrapped(httpx.post)
    if where == "httpx.post":
        monkeypatch.setattr(httpx, "post", wrapper)
    else:

        class Stand:
            post = staticmethod(wrapper)

            def __getattr__(self, name):
                return getattr(httpx, name)

        monkeypatch.setattr(tm_module, "httpx", Stand())
    assert WAYS[way](tm, system) == "the-jwt"
    assert counted == []
    assert wrapper.calls == [
        (
            (system["url"] + system["token_endpoint"],),
            {"json": {"session_id": "sess-1"}, "timeout": 10},
        )
    ]
    assert list(wrapper.calls[0][1]) == ["json", "timeout"]


@pytest.mark.parametrize("way", sorted(WAYS))
def test_proxy_settings_of_the_environment_apply(tm, system, counted, monkeypatch, way):
    with TokenServer() as proxy:
        proxy.reply(f"{system['url']}{system['token_endpoint']}", body=FAR)
        monkeypatch.setenv("HTTP_PROXY", proxy.url)
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
        assert WAYS[way](tm, system) == "the-jwt"
        # The request went to the proxy, with the absolute address as its target.
        assert [r.path for r in proxy.requests] == [system["url"] + system["token_endpoint"]]
    assert len(counted) == 1


@pytest.mark.parametrize("way", sorted(WAYS))
def test_no_cookie_or_connection_is_carried_from_one_call_to_the_next(
    tm, system, token_server, way
):
    token_server.reply(
        system["token_endpoint"],
        body=FAR,
        headers={"Set-Cookie": "sid=secret; Path=/", "Connection": "keep-alive"},
    )
    for _ in range(3):
        WAYS[way](tm, system)
    recs = token_server.requests
    assert ["cookie" in r.headers for r in recs] == [False] * 3
    assert len({r.client for r in recs}) == 3  # a new connection each time, as httpx.post


# ---------------------------------------------------------------------------------------------
# The reused SSL context


@pytest.fixture
def fresh_context(monkeypatch):
    """No context made yet; files count as settled however recently they changed (the suite's
    CA bundle is only as old as the session)."""
    monkeypatch.setattr(_exchange, "_cached", None)
    monkeypatch.setattr(_exchange, "_SETTLE", -3600.0)


def test_the_context_is_made_once(fresh_context):
    assert _exchange.ssl_context() is _exchange.ssl_context()


def bundle_copy(tmp_path) -> Path:
    """A copy of the CA bundle in use (the suite's one-certificate bundle)."""
    bundle = tmp_path / "ca.pem"
    bundle.write_text(Path(os.environ["SSL_CERT_FILE"]).read_text())
    return bundle


@pytest.mark.parametrize("name", ["SSL_CERT_FILE", "SSL_CERT_DIR", "SSLKEYLOGFILE"])
def test_a_changed_setting_makes_a_new_context(fresh_context, monkeypatch, tmp_path, name):
    first = _exchange.ssl_context()
    value = {
        "SSL_CERT_FILE": bundle_copy(tmp_path),
        "SSL_CERT_DIR": tmp_path,
        "SSLKEYLOGFILE": tmp_path / "keys.log",
    }[name]
    monkeypatch.setenv(name, str(value))
    if name == "SSL_CERT_DIR":
        monkeypatch.delenv("SSL_CERT_FILE")  # the file would win over the folder
    second = _exchange.ssl_context()
    assert second is not first
    if name == "SSL_CERT_DIR":  # read lazily by OpenSSL: never reused
        assert _exchange.ssl_context() is not second
    else:
        assert _exchange.ssl_context() is second


def test_a_rewritten_ca_file_makes_a_new_context(fresh_context, monkeypatch, tmp_path):
    bundle = bundle_copy(tmp_path)
    monkeypatch.setenv("SSL_CERT_FILE", str(bundle))
    first = _exchange.ssl_context()
    bundle.write_text(bundle.read_text() + "\n")
    assert _exchange.ssl_context() is not first


FORK = """
import os
from trevix.auth import _exchange
_exchange._SETTLE = -3600.0  # the suite's CA bundle is young
parent = _exchange.ssl_context()
pid = os.fork()
if pid == 0:
    os._exit(0 if _exchange._cached is None and _exchange.ssl_context() is not parent else 1)
_, status = os.waitpid(pid, 0)
raise SystemExit(os.waitstatus_to_exitcode(status) or (_exchange.ssl_context() is not parent))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_forked_child_makes_its_own_context():
    # In a process of its own: forking the threaded test process is unsafe.
    assert subprocess.run([sys.executable, "-c", FORK], timeout=60).returncode == 0


def test_genuine_post_is_httpx_own_function():
    assert _exchange.GENUINE_POST is sys.modules["httpx._api"].post
    assert _exchange.GENUINE_POST is httpx.post


# ---------------------------------------------------------------------------------------------
# CA changes that size and mtime do not show, against a real TLS server

OPENSSL = shutil.which("openssl")

CA_EXTENSIONS = ["-addext", "keyUsage=critical,keyCertSign,cRLSign"]
LEAF_EXTENSIONS = """\
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
"""


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """Two throw-away CAs of the same shape ("one" signed the server's certificate, "two" did
    not) and the server's certificate for 127.0.0.1."""
    if OPENSSL is None:
        pytest.skip("the openssl command is not installed: no throw-away certificates")
    folder = tmp_path_factory.mktemp("pki")

    def openssl(*args: str) -> str:
        done = subprocess.run(
            [OPENSSL, *args], cwd=folder, capture_output=True, text=True, timeout=120, check=True
        )
        return done.stdout.strip()

    for name in ("one", "two"):
        openssl(
            "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-set_serial", "1000",
            "-subj", f"/CN=Trevix test CA {name}", "-keyout", f"{name}.key", "-out", f"{name}.pem",
            *CA_EXTENSIONS,
        )  # fmt: skip
    (folder / "leaf.ext").write_text(LEAF_EXTENSIONS)
    openssl(
        "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", "server.key", "-out", "server.csr",
    )  # fmt: skip
    openssl(
        "x509", "-req", "-in", "server.csr", "-CA", "one.pem", "-CAkey", "one.key",
        "-set_serial", "2000", "-days", "2", "-extfile", "leaf.ext", "-out", "server.pem",
    )  # fmt: skip
    one, two = (folder / "one.pem").read_bytes(), (folder / "two.pem").read_bytes()
    size = max(len(one), len(two))  # text after the PEM block is ignored: pad to one size
    return types.SimpleNamespace(
        folder=folder,
        trusted=one + b"\n" * (size - len(one)),
        other=two + b"\n" * (size - len(two)),
        hash_name=openssl("x509", "-hash", "-noout", "-in", "one.pem") + ".0",
    )


@pytest.fixture(scope="module")
def tls_url(pki):
    """An https token endpoint on 127.0.0.1 whose certificate CA "one" signed."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki.folder / "server.pem", pki.folder / "server.key")

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, format, *args):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            payload = json.dumps({"jwt": "tls-jwt"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    # A handshake the client refuses fails in accept(), which the server passes over.
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.01})
    thread.start()
    yield f"https://127.0.0.1:{httpd.server_address[1]}/token"
    httpd.shutdown()
    httpd.server_close()
    thread.join(10)


SETTLE = 0.05


def settled(path: Path) -> None:
    """Returns once `path` was last changed more than SETTLE seconds ago: from then on a
    context made from it is reused (with SETTLE patched in)."""
    changed = path.stat().st_ctime_ns / 1e9
    while time.time() < changed + 2 * SETTLE:
        time.sleep(SETTLE)


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("where", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_a_ca_replaced_behind_size_and_mtime_is_trusted_no_longer(
    pki, tls_url, tmp_path, monkeypatch, where
):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(_exchange, "_cached", None)
    monkeypatch.setattr(_exchange, "_SETTLE", SETTLE)
    if where == "SSL_CERT_FILE":
        ca = tmp_path / "ca.pem"
        monkeypatch.delenv("SSL_CERT_DIR", raising=False)
        monkeypatch.setenv("SSL_CERT_FILE", str(ca))
    else:
        (tmp_path / "certs").mkdir()
        ca = tmp_path / "certs" / pki.hash_name  # where OpenSSL looks for CA "one"
        monkeypatch.delenv("SSL_CERT_FILE", raising=False)
        monkeypatch.setenv("SSL_CERT_DIR", str(ca.parent))
    ca.write_bytes(pki.trusted)
    settled(ca)
    assert _exchange.post(tls_url, json={}, timeout=30).json() == {"jwt": "tls-jwt"}
    if where == "SSL_CERT_FILE":  # reused from here on: only what is compared can tell
        assert _exchange.ssl_context() is _exchange.ssl_context()

    before, folder_before = ca.stat(), ca.parent.stat()
    if where == "SSL_CERT_FILE":  # rewritten in place
        with open(ca, "r+b") as f:
            f.write(pki.other)
    else:  # replaced by another file
        (ca.parent / "new").write_bytes(pki.other)
        os.replace(ca.parent / "new", ca)
    os.utime(ca, ns=(before.st_atime_ns, before.st_mtime_ns))
    os.utime(ca.parent, ns=(folder_before.st_atime_ns, folder_before.st_mtime_ns))
    after = ca.stat()
    assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)
    assert ca.parent.stat().st_mtime_ns == folder_before.st_mtime_ns

    # A fresh client refuses the server now; so does the reused context.
    with pytest.raises(httpx.ConnectError, match="CERTIFICATE_VERIFY_FAILED"):
        httpx.post(tls_url, json={}, timeout=30)
    with pytest.raises(httpx.ConnectError, match="CERTIFICATE_VERIFY_FAILED"):
        _exchange.post(tls_url, json={}, timeout=30)


@pytest.mark.parametrize("name", ["SSL_CERT_FILE", "certifi"])
def test_a_context_made_right_after_a_change_is_not_reused(monkeypatch, tmp_path, name):
    # A change in the same tick of the kernel's clock as the one before keeps the ctime.
    monkeypatch.setattr(_exchange, "_cached", None)
    # Every file counts as just changed, however long ago the bundle was installed.
    monkeypatch.setattr(_exchange, "_SETTLE", float(time.time()) + 3600.0)
    if name == "certifi":
        monkeypatch.delenv("SSL_CERT_FILE")
    else:
        monkeypatch.setenv("SSL_CERT_FILE", str(bundle_copy(tmp_path)))
    assert _exchange.ssl_context() is not _exchange.ssl_context()


def test_a_context_is_not_reused_past_its_age(fresh_context, monkeypatch):
    first = _exchange.ssl_context()
    assert _exchange.ssl_context() is first
    monkeypatch.setattr(_exchange, "_MAX_AGE", 0.0)
    assert _exchange.ssl_context() is not first
