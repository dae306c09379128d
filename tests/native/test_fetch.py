"""TokenManager._fetch_token: the token-endpoint exchange, the granted lifetime and its failures."""

from __future__ import annotations

import json
import threading

import httpx
import pytest

import texts
from trevix.auth.exceptions import NotAuthenticatedError, TokenFetchError
from trevix_memory import make_session

# Headers httpx puts on every JSON POST by itself; the module must add none.
HTTPX_OWN_HEADERS = {
    "host",
    "accept",
    "accept-encoding",
    "connection",
    "user-agent",
    "content-length",
    "content-type",
}


def fetch(tm, system):
    return tm._fetch_token(system["system_key"], system["url"], system["token_endpoint"])


def assert_chained(exc: BaseException, context_type: type) -> BaseException:
    """The error was raised while handling `context_type`, with no explicit cause."""
    assert isinstance(exc.__context__, context_type), repr(exc.__context__)
    assert exc.__cause__ is None
    assert exc.__suppress_context__ is False
    return exc.__context__


class ShortTimeoutHttpx:
    """Stands in for the module's `httpx`: records each post and sends it with a short timeout.

    A real server can make the client time out only after the 10 s the module
    asks for; the request itself still goes to the real server.
    """

    def __init__(self, timeout: float = 0.3) -> None:
        self.timeout = timeout
        self.calls: list[tuple] = []

    def post(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return httpx.post(*args, **{**kwargs, "timeout": self.timeout})

    def __getattr__(self, name):
        return getattr(httpx, name)


# --------------------------------------------------------------------------- request


class TestRequest:
    def test_posts_the_session_id_and_saves_the_reply(self, tm, store, system, token_server):
        token_server.reply("/mirel/token", body={"jwt": "t"})

        assert fetch(tm, system) == "t"

        [req] = token_server.requests
        assert req.method == "POST"
        assert req.path == "/mirel/token"
        assert req.body == {"session_id": "sess-1"}
        assert json.loads(req.raw) == {"session_id": "sess-1"}
        assert req.headers["content-type"] == "application/json"
        assert store.saves == [(system["system_key"], "t", 7200)]

    def test_adds_no_headers_of_its_own(self, tm, system, token_server):
        fetch(tm, system)
        [req] = token_server.requests
        assert "authorization" not in req.headers
        assert set(req.headers) <= HTTPX_OWN_HEADERS, set(req.headers) - HTTPX_OWN_HEADERS

    @pytest.mark.parametrize(
        "url_tail, endpoint, path",
        [
            ("/api/", "/token", "/api//token"),  # doubled slash kept
            ("/ab", "cd", "/abcd"),  # no separator added
            ("", "/t?x=1", "/t?x=1"),
            ("/v", "1/token", "/v1/token"),
        ],
    )
    def test_address_is_url_followed_by_endpoint(
        self, tm, system, token_server, url_tail, endpoint, path
    ):
        tm._fetch_token(system["system_key"], token_server.url + url_tail, endpoint)
        assert [r.path for r in token_server.requests] == [path]

    @pytest.mark.parametrize(
        "data, message",
        [
            (None, texts.NOT_LOGGED_IN),
            ({"session_id": ""}, texts.NOT_LOGGED_IN),
            (make_session(expires_in=-1), texts.SESSION_EXPIRED),
        ],
        ids=["no-document", "empty-session-id", "expired"],
    )
    def test_without_login_no_request_is_made(self, tm, store, system, token_server, data, message):
        store.data = data
        with pytest.raises(NotAuthenticatedError) as info:
            fetch(tm, system)
        assert str(info.value) == message
        assert type(info.value) is NotAuthenticatedError
        assert token_server.count() == 0
        assert store.saves == []

    @pytest.mark.parametrize(
        "args",
        [
            (None, "http://x", "/t"),
            ("k", 5, "/t"),
            ("k", "http://x", b"/t"),
            (type("Key", (str,), {})("k"), "http://x", "/t"),
        ],
        ids=["key-None", "url-int", "endpoint-bytes", "key-str-subclass"],
    )
    def test_arguments_must_be_exact_text(self, tm, store, token_server, args):
        with pytest.raises(TypeError):
            tm._fetch_token(*args)
        assert store.loads == 0
        assert token_server.count() == 0


# --------------------------------------------------------------------------- lifetime


class TestGrantedLifetime:
    @pytest.mark.parametrize(
        "reply, granted",
        [
            ({}, 7200),
            ({"expires_in": 100000}, 86400),
            ({"expires_in": 86401}, 86400),
            ({"expires_in": 86400}, 86400),
            ({"expires_in": 86400.0}, 86400.0),  # equal: the reply's value (a float) is kept
            ({"expires_in": 1e10}, 86400),
            ({"expires_in": 60}, 60),
            ({"expires_in": 0}, 0),
            ({"expires_in": -5}, -5),
            ({"expires_in": 90.5}, 90.5),
            ({"expires_in": True}, True),  # not converted
            ({"expires_in": 10**20}, 86400),
            ({"expires_in": -(10**20)}, -(10**20)),  # no lower bound
        ],
    )
    def test_reply_lifetime_capped_at_max(self, tm, store, system, token_server, reply, granted):
        token_server.reply("/mirel/token", body={"jwt": "t", **reply})
        assert fetch(tm, system) == "t"
        [(key, jwt, lifetime)] = store.saves
        assert (key, jwt) == (system["system_key"], "t")
        assert lifetime == granted
        assert type(lifetime) is type(granted)

    @pytest.mark.parametrize(
        "reply, granted",
        [
            ({}, 100),
            ({"expires_in": 101}, 100),
            ({"expires_in": 100}, 100),
            ({"expires_in": 99}, 99),
        ],
    )
    def test_max_is_read_at_each_call(
        self, tm_module, tm, store, system, token_server, monkeypatch, reply, granted
    ):
        monkeypatch.setattr(tm_module, "MAX_JWT_TTL", 100)
        token_server.reply("/mirel/token", body={"jwt": "t", **reply})
        fetch(tm, system)
        assert store.saves[0][2] == granted


# --------------------------------------------------------------------------- failures


class TestFailures:
    @pytest.mark.parametrize("status", [401, 403, 500, 503])
    def test_rejected_reply(self, tm, store, system, token_server, status):
        token_server.reply("/mirel/token", status=status, body={"jwt": "t"})
        with pytest.raises(TokenFetchError) as info:
            fetch(tm, system)
        assert str(info.value) == texts.fetch_failed(system["system_key"], status)
        ctx = assert_chained(info.value, httpx.HTTPStatusError)
        assert ctx.response.status_code == status
        assert store.saves == []

    @pytest.mark.parametrize(
        "reply, context_type, detail",
        [
            (dict(raw=b"<html>not json</html>"), ValueError, None),
            (dict(raw=b""), ValueError, None),
            (dict(body=[{"jwt": "t"}]), AttributeError, "'list' object has no attribute 'get'"),
            (dict(body="t"), AttributeError, "'str' object has no attribute 'get'"),
            (dict(body=None), AttributeError, "'NoneType' object has no attribute 'get'"),
            (dict(body={}), KeyError, "'jwt'"),
            (dict(body={"token": "t", "expires_in": 60}), KeyError, "'jwt'"),
            (
                dict(body={"jwt": "t", "expires_in": "100"}),
                TypeError,
                "'<' not supported between instances of 'int' and 'str'",
            ),
            (
                dict(body={"jwt": "t", "expires_in": None}),
                TypeError,
                "'<' not supported between instances of 'int' and 'NoneType'",
            ),
            (
                dict(body={"jwt": "t", "expires_in": [1]}),
                TypeError,
                "'<' not supported between instances of 'int' and 'list'",
            ),
        ],
        ids=[
            "not-json",
            "empty-body",
            "list",
            "text",
            "null",
            "no-jwt",
            "other-member",
            "expires-in-text",
            "expires-in-null",
            "expires-in-list",
        ],
    )
    def test_unusable_reply(self, tm, store, system, token_server, reply, context_type, detail):
        token_server.reply("/mirel/token", **reply)
        with pytest.raises(TokenFetchError) as info:
            fetch(tm, system)
        ctx = assert_chained(info.value, context_type)
        prefix = texts.fetch_error(system["system_key"], "")
        assert str(info.value) == prefix + str(ctx)
        if detail is not None:
            assert str(info.value) == prefix + detail
        assert store.saves == []

    def test_connection_refused(self, tm, store, system, refused_url):
        with pytest.raises(TokenFetchError) as info:
            tm._fetch_token(system["system_key"], refused_url, "/token")
        ctx = assert_chained(info.value, httpx.ConnectError)
        assert str(info.value) == texts.fetch_error(system["system_key"], ctx)
        assert store.saves == []

    def test_connection_dropped(self, tm, store, system, token_server):
        token_server.reply("/mirel/token", drop=True)
        with pytest.raises(TokenFetchError) as info:
            fetch(tm, system)
        ctx = assert_chained(info.value, httpx.TransportError)
        assert str(info.value) == texts.fetch_error(system["system_key"], ctx)

    def test_time_out(self, tm_module, tm, store, system, token_server, monkeypatch):
        # The server takes the request and never answers; the stand-in shortens
        # the module's 10 s timeout so the real client gives up quickly.
        token_server.reply("/mirel/token", gate=threading.Event())
        short = ShortTimeoutHttpx()
        monkeypatch.setattr(tm_module, "httpx", short)
        with pytest.raises(TokenFetchError) as info:
            fetch(tm, system)
        ctx = assert_chained(info.value, httpx.TimeoutException)
        assert str(info.value) == texts.fetch_error(system["system_key"], ctx)
        # Exactly one positional argument, then json and timeout=10, in that order.
        [(args, kwargs)] = short.calls
        assert args == (token_server.url + "/mirel/token",)
        assert list(kwargs.items()) == [("json", {"session_id": "sess-1"}), ("timeout", 10)]
        assert type(kwargs["timeout"]) is int
        assert store.saves == []

    @pytest.mark.parametrize(
        "error, text", [(OSError(28, "No space left on device"), None), (RuntimeError(), "")]
    )
    def test_failing_save(self, tm, store, system, token_server, error, text):
        store.save_error = error
        with pytest.raises(TokenFetchError) as info:
            fetch(tm, system)
        assert assert_chained(info.value, type(error)) is error
        expected = str(error) if text is None else text
        assert str(info.value) == texts.fetch_error(system["system_key"], expected)
        assert len(store.saves) == 1

    @pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit])
    def test_non_exception_errors_pass_through(self, tm, store, system, error_type):
        error = error_type()
        store.save_error = error
        with pytest.raises(error_type) as info:
            fetch(tm, system)
        assert info.value is error

    @pytest.mark.parametrize("system_key", ["米瑞尔", "k" * 300], ids=["non-ascii", "long"])
    def test_key_is_inserted_unchanged(self, tm, system, token_server, system_key):
        token_server.reply("/mirel/token", status=401)
        with pytest.raises(TokenFetchError) as info:
            tm._fetch_token(system_key, system["url"], system["token_endpoint"])
        assert str(info.value) == texts.fetch_failed(system_key, 401)

    def test_error_class_is_looked_up_at_each_call(
        self, tm_module, tm, system, token_server, monkeypatch
    ):
        class Replacement(TokenFetchError):
            pass

        monkeypatch.setattr(tm_module, "TokenFetchError", Replacement)
        token_server.reply("/mirel/token", status=500)
        with pytest.raises(Replacement):
            fetch(tm, system)

    def test_status_error_is_not_wrapped_twice(self, tm, system, token_server):
        token_server.reply("/mirel/token", status=401)
        with pytest.raises(TokenFetchError) as info:
            fetch(tm, system)
        assert type(info.value.__context__) is httpx.HTTPStatusError


class TestJwtMustBeText:
    """A reply whose "jwt" is not text is a failed fetch and nothing is saved."""

    @pytest.mark.parametrize(
        "jwt, type_name",
        [
            (None, "NoneType"),
            (5, "int"),
            (1.5, "float"),
            (True, "bool"),
            (["t"], "list"),
            ({"t": 1}, "dict"),
        ],
    )
    def test_non_text_jwt(self, tm, store, system, token_server, jwt, type_name):
        token_server.reply("/mirel/token", body={"jwt": jwt, "expires_in": 60})
        with pytest.raises(TokenFetchError) as info:
            fetch(tm, system)
        assert str(info.value) == (
            texts.fetch_error(system["system_key"], texts.not_text(type_name))
        )
        assert_chained(info.value, TypeError)
        assert store.saves == []
        assert "tokens" not in store.data

    def test_empty_text_is_text(self, tm, store, system, token_server):
        token_server.reply("/mirel/token", body={"jwt": ""})
        assert fetch(tm, system) == ""
        assert store.saves == [(system["system_key"], "", 7200)]
