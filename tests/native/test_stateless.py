"""get_token_by_session: a caller-supplied session id exchanged for a JWT, the store untouched."""

from __future__ import annotations

import fcntl
import re
import threading

import httpx
import pytest

import texts
from trevix.auth.exceptions import TokenFetchError
from trevix_memory import MemoryRegistry


class UntouchableStore:
    """A store that must not be used: every attribute access is logged and fails."""

    def __init__(self):
        object.__setattr__(self, "touched", [])

    def __getattribute__(self, name):
        if name in ("touched", "__class__", "__dict__"):
            return object.__getattribute__(self, name)
        object.__getattribute__(self, "touched").append(name)
        raise AssertionError(f"store.{name} used")


class RecordingHttpx:
    """Stands in for the module's `httpx` to see an address no real server can be reached at."""

    HTTPStatusError = httpx.HTTPStatusError

    def __init__(self):
        self.calls = []

    def post(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        raise httpx.UnsupportedProtocol("no scheme")


@pytest.fixture
def store():
    return UntouchableStore()


@pytest.fixture
def stm(tm_module, store, registry):
    return tm_module.TokenManager(store, registry)


def assert_chained(exc, context_type):
    assert isinstance(exc.__context__, context_type), repr(exc.__context__)
    assert exc.__cause__ is None
    assert exc.__suppress_context__ is False
    return exc.__context__


class TestExchange:
    def test_returns_the_jwt_without_touching_the_store(self, stm, store, token_server):
        token_server.reply("/mirel/token", body={"jwt": "by-session", "expires_in": 5})

        assert stm.get_token_by_session("remote-sess", "mirel") == "by-session"

        [req] = token_server.requests
        assert (req.method, req.path) == ("POST", "/mirel/token")
        assert req.body == {"session_id": "remote-sess"}
        assert "authorization" not in req.headers
        assert req.headers["content-type"] == "application/json"
        assert store.touched == []

    def test_keywords_and_every_call_requests(self, stm, token_server):
        assert stm.get_token_by_session(session_id="s", alias="mirel") == "jwt-1"
        assert stm.get_token_by_session("s", "mirel") == "jwt-2"
        assert token_server.count() == 2

    def test_empty_session_id_is_sent_as_is(self, stm, store, token_server):
        assert stm.get_token_by_session("", "mirel") == "jwt-1"
        assert token_server.requests[0].body == {"session_id": ""}
        assert store.touched == []

    @pytest.mark.parametrize(
        "url_tail, endpoint, path",
        [
            ("/api/", "/token", "/api//token"),
            ("/v", 1, "/v1"),  # a number is used in its decimal form
            ("/x", "y", "/xy"),
        ],
    )
    def test_address_is_built_from_text_forms(
        self, tm_module, store, token_server, url_tail, endpoint, path
    ):
        registry = MemoryRegistry(
            [{"alias": "m", "url": token_server.url + url_tail, "token_endpoint": endpoint}]
        )
        assert tm_module.TokenManager(store, registry).get_token_by_session("s", "m") == "jwt-1"
        assert [r.path for r in token_server.requests] == [path]

    def test_record_values_are_formatted_not_str_converted(self, tm_module, store, token_server):
        class Address:
            def __init__(self, text):
                self.text = text

            def __format__(self, spec):
                return self.text

            def __str__(self):
                return "http://bogus.invalid"

        registry = MemoryRegistry(
            [{"alias": "m", "url": Address(token_server.url), "token_endpoint": Address("/fmt")}]
        )
        assert tm_module.TokenManager(store, registry).get_token_by_session("s", "m") == "jwt-1"
        assert [r.path for r in token_server.requests] == ["/fmt"]

    def test_numeric_url(self, tm_module, store, monkeypatch):
        fake = RecordingHttpx()
        monkeypatch.setattr(tm_module, "httpx", fake)
        registry = MemoryRegistry([{"alias": "m", "url": 8080, "token_endpoint": "/token"}])
        with pytest.raises(
            TokenFetchError, match="^" + re.escape(texts.fetch_error("m", "no scheme")) + "$"
        ):
            tm_module.TokenManager(store, registry).get_token_by_session("s", "m")
        assert fake.calls == [(("8080/token",), {"json": {"session_id": "s"}, "timeout": 10})]
        assert list(fake.calls[0][1]) == ["json", "timeout"]

    def test_no_system_key_needed_and_no_lock_taken(self, tm_module, store, token_server, tmp_path):
        registry = MemoryRegistry(
            [
                {
                    "alias": "m",
                    "system_key": "stateless-key",
                    "url": token_server.url,
                    "token_endpoint": "/t",
                }
            ]
        )
        tm = tm_module.TokenManager(store, registry)
        box = {}
        lock = tm_module._get_thread_lock("stateless-key")
        with lock, open(tmp_path / ".lock_stateless-key", "w") as lf:
            fcntl.flock(lf, fcntl.LOCK_EX)
            worker = threading.Thread(
                target=lambda: box.setdefault("jwt", tm.get_token_by_session("s", "m"))
            )
            worker.start()
            worker.join(20)
            fcntl.flock(lf, fcntl.LOCK_UN)
        assert not worker.is_alive(), "the stateless call waited for a lock"
        assert box == {"jwt": "jwt-1"}


class TestFailures:
    @pytest.mark.parametrize("status", [401, 404, 500])
    def test_rejected_reply_names_the_alias(self, stm, store, system, token_server, status):
        token_server.reply("/mirel/token", status=status)
        with pytest.raises(TokenFetchError) as info:
            stm.get_token_by_session("s", "mirel")
        assert str(info.value) == texts.fetch_failed("mirel", status)
        assert system["system_key"] not in str(info.value)
        assert assert_chained(info.value, httpx.HTTPStatusError).response.status_code == status
        assert store.touched == []

    @pytest.mark.parametrize(
        "reply, context_type, detail",
        [
            (dict(body={"token": "x"}), KeyError, "'jwt'"),
            (dict(body={"jwt": None}), TypeError, texts.not_text("NoneType")),
            (dict(body={"jwt": 5}), TypeError, texts.not_text("int")),
            (dict(body={"jwt": ["x"]}), TypeError, texts.not_text("list")),
            (dict(body=["jwt"]), TypeError, None),
            (dict(body="jwt"), TypeError, None),
            (dict(raw=b"{not json"), ValueError, None),
            (dict(drop=True), httpx.TransportError, None),
        ],
        ids=[
            "no-jwt",
            "jwt-null",
            "jwt-int",
            "jwt-list",
            "body-list",
            "body-text",
            "not-json",
            "dropped",
        ],
    )
    def test_unusable_reply(self, stm, store, token_server, reply, context_type, detail):
        token_server.reply("/mirel/token", **reply)
        with pytest.raises(TokenFetchError) as info:
            stm.get_token_by_session("s", "mirel")
        ctx = assert_chained(info.value, context_type)
        assert str(info.value) == texts.fetch_error("mirel", ctx)
        if detail is not None:
            assert str(info.value) == texts.fetch_error("mirel", detail)
        assert store.touched == []

    def test_connection_refused(self, tm_module, store, refused_url):
        registry = MemoryRegistry([{"alias": "m", "url": refused_url, "token_endpoint": "/t"}])
        with pytest.raises(TokenFetchError) as info:
            tm_module.TokenManager(store, registry).get_token_by_session("s", "m")
        ctx = assert_chained(info.value, httpx.ConnectError)
        assert str(info.value) == texts.fetch_error("m", ctx)

    @pytest.mark.parametrize("missing", ["url", "token_endpoint"])
    def test_record_without_address_part(self, tm_module, store, token_server, missing):
        record = {"alias": "m", "url": token_server.url, "token_endpoint": "/t"}
        del record[missing]
        with pytest.raises(TokenFetchError) as info:
            tm_module.TokenManager(store, MemoryRegistry([record])).get_token_by_session("s", "m")
        assert str(info.value) == texts.fetch_error("m", repr(missing))
        assert_chained(info.value, KeyError)
        assert token_server.count() == 0

    def test_unknown_alias_raises_the_registry_error(self, stm, store, token_server):
        with pytest.raises(MemoryRegistry.UnknownSystem, match="unknown system: nope"):
            stm.get_token_by_session("s", "nope")
        assert token_server.count() == 0
        assert store.touched == []

    @pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit])
    def test_non_exception_errors_pass_through(self, tm_module, store, error_type):
        error = error_type()

        class Record(dict):
            def __getitem__(self, key):
                if key == "url":
                    raise error
                return super().__getitem__(key)

        class Registry:
            def get(self, alias):
                return Record(alias=alias, token_endpoint="/t")

        with pytest.raises(error_type) as info:
            tm_module.TokenManager(store, Registry()).get_token_by_session("s", "m")
        assert info.value is error

    @pytest.mark.parametrize(
        "args",
        [
            (None, "mirel"),
            ("s", None),
            (b"s", "mirel"),
            ("s", type("A", (str,), {})("mirel")),
            (type("S", (str,), {})("s"), "mirel"),
        ],
        ids=[
            "session-None",
            "alias-None",
            "session-bytes",
            "alias-str-subclass",
            "session-str-subclass",
        ],
    )
    def test_arguments_must_be_exact_text(self, stm, registry, token_server, args):
        with pytest.raises(TypeError):
            stm.get_token_by_session(*args)
        assert registry.gets == []
        assert token_server.count() == 0
