"""The cheaper token-endpoint exchange: used only in place of httpx's own post, the same request
on the wire, environment settings still applied, nothing shared between calls or processes."""

from __future__ import annotations

import functools
import os
import subprocess
import sys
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
