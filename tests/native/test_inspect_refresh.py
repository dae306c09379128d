"""check_token, refresh_token and refresh_all."""

from __future__ import annotations

import fcntl
import os
import re
import threading
import time
from datetime import datetime, timedelta, timezone

import pytest

import texts
from trevix.auth.exceptions import NotAuthenticatedError, TokenFetchError
from trevix_memory import NO_USABLE_RECORD, MemoryRegistry, make_session, token_record

NOT_VALID = {"valid": False, "expires_in": 0}


def store_with(key: str, record) -> dict:
    doc = make_session()
    doc["tokens"] = {key: record}
    return doc


def runs_while_locks_are_held(module, key: str, base_dir, call) -> None:
    """`call` completes while this thread holds the key's thread lock and lock file."""
    lock = module._get_thread_lock(key)
    done = threading.Event()
    box: dict = {}

    def run():
        try:
            box["result"] = call()
        except BaseException as exc:  # re-raised below
            box["error"] = exc
        done.set()

    with lock, open(os.path.join(base_dir, f".lock_{key}"), "w") as lf:
        fcntl.flock(lf, fcntl.LOCK_EX)
        worker = threading.Thread(target=run)
        worker.start()
        finished = done.wait(20)
        fcntl.flock(lf, fcntl.LOCK_UN)
    worker.join(20)
    assert finished, "the call waited for a lock"
    if "error" in box:
        raise box["error"]


# --------------------------------------------------------------------------- check_token


class TestCheckToken:
    @pytest.mark.parametrize(
        "seconds_left, expected",
        [
            (3600.5, {"valid": True, "expires_in": 3600}),
            (120.5, {"valid": True, "expires_in": 120}),  # needs_refresh, still unexpired
            (2.5, {"valid": True, "expires_in": 2}),
            (0.4, NOT_VALID),  # truncated to 0: strict > 0
            (-0.5, NOT_VALID),
            (-3600, NOT_VALID),
        ],
    )
    def test_remaining_whole_seconds(self, tm, store, system, seconds_left, expected):
        store.data = store_with(system["system_key"], token_record("t", seconds_left))
        result = tm.check_token("mirel")
        assert list(result) == ["valid", "expires_in"]
        assert type(result["valid"]) is bool
        assert type(result["expires_in"]) is int
        if expected["valid"]:
            # a slow machine may lose a second between writing and checking
            assert result["valid"] is True
            assert expected["expires_in"] - 1 <= result["expires_in"] <= expected["expires_in"]
        else:
            assert result == expected

    def test_far_future(self, tm, store, system):
        store.data = store_with(
            system["system_key"], {"jwt": "t", "expires_at": "9999-12-31T23:59:59+00:00"}
        )
        result = tm.check_token("mirel")
        assert result["valid"] is True
        assert type(result["expires_in"]) is int and result["expires_in"] > 2.5 * 10**11

    @pytest.mark.parametrize(
        "expires_at, hours",
        [
            (
                lambda now: (
                    (now + timedelta(hours=1)).astimezone(timezone(timedelta(hours=8))).isoformat()
                ),
                1,
            ),
            # the same clock reading without offset is read as UTC: eight hours later
            (
                lambda now: (
                    (now + timedelta(hours=1))
                    .astimezone(timezone(timedelta(hours=8)))
                    .replace(tzinfo=None)
                    .isoformat()
                ),
                9,
            ),
            (lambda now: (now + timedelta(hours=1)).replace(tzinfo=None).isoformat(), 1),
            (
                lambda now: (
                    (now + timedelta(hours=1)).astimezone(timezone(timedelta(hours=-5))).isoformat()
                ),
                1,
            ),
        ],
        ids=["offset+08", "naive-shanghai-clock", "naive-utc", "offset-05"],
    )
    def test_offsets_and_naive_texts(self, tm, store, system, local_zone, expires_at, hours):
        now = datetime.now(timezone.utc).replace(microsecond=0) + timedelta(seconds=1)
        store.data = store_with(system["system_key"], {"jwt": "t", "expires_at": expires_at(now)})
        result = tm.check_token("mirel")
        assert result["valid"] is True
        assert hours * 3600 - 2 <= result["expires_in"] <= hours * 3600 + 1

    @pytest.mark.parametrize("doc", NO_USABLE_RECORD)
    def test_no_usable_record(self, tm, store, system, token_server, doc):
        store.data = doc(system["system_key"])
        assert tm.check_token("mirel") == NOT_VALID
        assert token_server.count() == 0
        assert store.saves == []

    @pytest.mark.parametrize("expires_at", [None, 1893456000, 1.5, ["2030-01-01"]])
    def test_expiry_that_is_not_text(self, tm, store, system, expires_at):
        store.data = store_with(system["system_key"], {"jwt": "t", "expires_at": expires_at})
        with pytest.raises(TypeError):
            tm.check_token("mirel")

    def test_tokens_entry_without_get(self, tm, store):
        store.data = {"tokens": None}
        with pytest.raises(AttributeError):
            tm.check_token("mirel")

    def test_record_without_system_key(self, tm_module, store):
        tm = tm_module.TokenManager(store, MemoryRegistry([{"alias": "mirel"}]))
        with pytest.raises(KeyError, match="'system_key'"):
            tm.check_token("mirel")

    def test_tokens_get_is_looked_up_before_the_system_key_is_read(self, tm_module, store):
        # tokens.get(sys["system_key"]): a tokens entry without get fails first.
        store.data = {"tokens": None}
        tm = tm_module.TokenManager(store, MemoryRegistry([{"alias": "mirel"}]))
        with pytest.raises(AttributeError):
            tm.check_token("mirel")

    def test_unknown_alias_and_failing_store_propagate(self, tm, store):
        with pytest.raises(MemoryRegistry.UnknownSystem):
            tm.check_token("nope")
        store.load_error = PermissionError(13, "denied")
        with pytest.raises(PermissionError):
            tm.check_token("mirel")

    def test_ignores_the_refresh_threshold(self, tm_module, tm, store, system, monkeypatch):
        monkeypatch.setattr(tm_module, "REFRESH_THRESHOLD", 10**9)
        store.data = store_with(system["system_key"], token_record("t", 3600.5))
        assert tm.check_token("mirel")["valid"] is True

    def test_takes_no_lock(self, tm_module, tm, store, system, tmp_path):
        key = system["system_key"]
        store.data = store_with(key, token_record("t", 600.5))
        runs_while_locks_are_held(tm_module, key, tmp_path, lambda: tm.check_token("mirel"))

    @pytest.mark.parametrize("alias", [None, 1, type("A", (str,), {})("mirel")])
    def test_alias_must_be_exact_text(self, tm, registry, alias):
        with pytest.raises(TypeError):
            tm.check_token(alias)
        assert registry.gets == []


@pytest.fixture
def local_zone():
    """Run with a local time zone eight hours east of UTC, so local and UTC readings differ."""
    old = os.environ.get("TZ")
    os.environ["TZ"] = "CST-8"
    time.tzset()
    try:
        yield
    finally:
        if old is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = old
        time.tzset()


# --------------------------------------------------------------------------- refresh_token


class TestRefreshToken:
    def test_valid_token_is_still_replaced(self, tm, store, system, token_server):
        key = system["system_key"]
        store.data = store_with(key, token_record("still-good", 3600))
        token_server.reply("/mirel/token", body={"jwt": "fresh", "expires_in": 900})

        assert tm.refresh_token("mirel") == "fresh"

        assert token_server.count("/mirel/token") == 1
        assert store.saves == [(key, "fresh", 900)]
        assert store.data["tokens"][key]["jwt"] == "fresh"

    @pytest.mark.parametrize("missing", ["system_key", "url", "token_endpoint"])
    def test_record_keys_are_read_before_any_request(
        self, tm, store, system, token_server, missing
    ):
        del system[missing]
        with pytest.raises(KeyError, match=f"'{missing}'"):
            tm.refresh_token("mirel")
        assert token_server.count() == 0
        assert store.loads == 0

    @pytest.mark.parametrize(
        "setup, error, message",
        [
            (
                lambda s, srv: srv.reply("/mirel/token", status=401),
                TokenFetchError,
                texts.fetch_failed("{key}", 401),
            ),
            (lambda s, srv: setattr(s, "data", None), NotAuthenticatedError, texts.NOT_LOGGED_IN),
            (
                lambda s, srv: srv.reply("/mirel/token", body={"jwt": None}),
                TokenFetchError,
                texts.fetch_error("{key}", texts.not_text("NoneType")),
            ),
        ],
        ids=["rejected", "not-logged-in", "jwt-null"],
    )
    def test_errors_propagate(self, tm, store, system, token_server, setup, error, message):
        setup(store, token_server)
        with pytest.raises(error) as info:
            tm.refresh_token("mirel")
        assert type(info.value) is error
        assert str(info.value) == message.format(key=system["system_key"])

    def test_record_value_not_text(self, tm, system, token_server):
        system["url"] = 8080
        with pytest.raises(TypeError):
            tm.refresh_token("mirel")
        assert token_server.count() == 0

    def test_uses_overridden_fetch_and_tests_its_result(self, tm_module, store, registry, system):
        seen = []

        class Custom(tm_module.TokenManager):
            def _fetch_token(self, system_key, url, endpoint):
                seen.append((system_key, url, endpoint))
                return self.result

        tm = Custom(store, registry)
        tm.result = "custom"
        assert tm.refresh_token("mirel") == "custom"
        assert seen == [(system["system_key"], system["url"], system["token_endpoint"])]
        tm.result = None
        assert tm.refresh_token("mirel") is None
        tm.result = 42
        with pytest.raises(TypeError, match="^" + re.escape(texts.not_text("int")) + "$"):
            tm.refresh_token("mirel")
        tm.result = type("Jwt", (str,), {})("x")
        with pytest.raises(TypeError, match="^" + re.escape(texts.not_text("Jwt")) + "$"):
            tm.refresh_token("mirel")

    def test_unknown_alias(self, tm, token_server):
        with pytest.raises(MemoryRegistry.UnknownSystem):
            tm.refresh_token("nope")
        assert token_server.count() == 0

    def test_takes_no_lock(self, tm_module, tm, system, tmp_path, token_server):
        runs_while_locks_are_held(
            tm_module, system["system_key"], tmp_path, lambda: tm.refresh_token("mirel")
        )
        assert token_server.count() == 1

    @pytest.mark.parametrize("alias", [None, b"mirel"])
    def test_alias_must_be_exact_text(self, tm, registry, alias):
        with pytest.raises(TypeError):
            tm.refresh_token(alias)
        assert registry.gets == []


# --------------------------------------------------------------------------- refresh_all


class TestRefreshAll:
    def test_empty_registry(self, tm_module, store, token_server):
        assert tm_module.TokenManager(store, MemoryRegistry([])).refresh_all() == {}
        assert token_server.count() == 0

    def test_mixed_outcomes_in_registry_order(self, tm_module, store, make_system, token_server):
        a, b, c = make_system("a"), make_system("b"), make_system("c")
        del c["url"]
        token_server.reply("/a/token", status=401)
        token_server.reply("/b/token", body={"jwt": "jwt-b", "expires_in": 60})
        registry = MemoryRegistry([b, a, c])

        result = tm_module.TokenManager(store, registry).refresh_all()

        assert list(result.items()) == [
            ("b", "ok"),
            ("a", texts.refresh_failed(texts.fetch_failed(a["system_key"], 401))),
            ("c", texts.refresh_failed("'url'")),
        ]
        assert store.saves == [(b["system_key"], "jwt-b", 60)]
        assert [r.path for r in token_server.requests] == ["/b/token", "/a/token"]

    @pytest.mark.parametrize(
        "session, text",
        [
            (None, texts.NOT_LOGGED_IN),
            (make_session(expires_in=-60), texts.SESSION_EXPIRED),
        ],
        ids=["no-login", "expired-login"],
    )
    def test_login_problems_are_recorded_per_system(
        self, tm_module, make_store, make_system, token_server, session, text
    ):
        registry = MemoryRegistry([make_system("a"), make_system("b")])
        result = tm_module.TokenManager(make_store(session), registry).refresh_all()
        assert result == {"a": texts.refresh_failed(text), "b": texts.refresh_failed(text)}
        assert token_server.count() == 0

    def test_unusable_replies_are_recorded(self, tm_module, store, make_system, token_server):
        systems = [make_system(n) for n in ("json", "nojwt", "null", "down")]
        token_server.reply("/json/token", raw=b"oops")
        token_server.reply("/nojwt/token", body={"token": "x"})
        token_server.reply("/null/token", body={"jwt": None})
        token_server.reply("/down/token", drop=True)

        result = tm_module.TokenManager(store, MemoryRegistry(systems)).refresh_all()

        keys = {s["alias"]: s["system_key"] for s in systems}
        assert list(result) == ["json", "nojwt", "null", "down"]
        assert result["json"].startswith(texts.refresh_failed(texts.fetch_error(keys["json"], "")))
        assert result["nojwt"] == texts.refresh_failed(texts.fetch_error(keys["nojwt"], "'jwt'"))
        assert result["null"] == texts.refresh_failed(
            texts.fetch_error(keys["null"], texts.not_text("NoneType"))
        )
        assert result["down"].startswith(texts.refresh_failed(texts.fetch_error(keys["down"], "")))
        assert store.saves == []

    def test_duplicate_alias_keeps_first_position_and_last_outcome(
        self, tm_module, store, make_system, token_server
    ):
        first, other, again = make_system("x"), make_system("y"), make_system("x", endpoint="/bad")
        token_server.reply("/bad", status=500)
        registry = MemoryRegistry([first, other, again])

        result = tm_module.TokenManager(store, registry).refresh_all()

        assert list(result.items()) == [
            ("x", texts.refresh_failed(texts.fetch_failed(again["system_key"], 500))),
            ("y", "ok"),
        ]
        assert token_server.count() == 3

    def test_empty_exception_text(self, tm_module, store, make_system):
        class Failing(tm_module.TokenManager):
            def _fetch_token(self, system_key, url, endpoint):
                raise RuntimeError()

        result = Failing(store, MemoryRegistry([make_system("a")])).refresh_all()
        assert result == {"a": texts.refresh_failed("")}

    @pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit])
    def test_non_exception_errors_propagate(self, tm_module, store, make_system, error_type):
        seen = []

        class Interrupted(tm_module.TokenManager):
            def _fetch_token(self, system_key, url, endpoint):
                seen.append(system_key)
                raise error_type()

        with pytest.raises(error_type):
            Interrupted(store, MemoryRegistry([make_system("a"), make_system("b")])).refresh_all()
        assert len(seen) == 1

    def test_record_without_alias_ends_the_operation(
        self, tm_module, store, make_system, token_server
    ):
        a, nameless, c = make_system("a"), make_system("n"), make_system("c")
        del nameless["alias"]
        with pytest.raises(KeyError, match="'alias'") as info:
            tm_module.TokenManager(store, MemoryRegistry([a, nameless, c])).refresh_all()
        assert isinstance(info.value.__context__, KeyError)
        # tokens fetched before the failure, this system's included, stay saved
        assert [s[0] for s in store.saves] == [a["system_key"], nameless["system_key"]]
        assert token_server.count("/c/token") == 0

    def test_iterables_from_list_all(self, tm_module, store, make_system, token_server):
        systems = [make_system("a"), make_system("b")]

        class Registry:
            def __init__(self, make):
                self.make = make

            def list_all(self):
                return self.make(systems)

        for make in (tuple, iter, lambda s: (x for x in s)):
            result = tm_module.TokenManager(store, Registry(make)).refresh_all()
            assert result == {"a": "ok", "b": "ok"}

    def test_list_all_errors_propagate(self, tm_module, store):
        class Broken:
            def list_all(self):
                raise ConnectionError("registry offline")

        with pytest.raises(ConnectionError, match="registry offline"):
            tm_module.TokenManager(store, Broken()).refresh_all()

        class NotIterable:
            def list_all(self):
                return 5

        with pytest.raises(TypeError):
            tm_module.TokenManager(store, NotIterable()).refresh_all()

    def test_takes_no_lock(self, tm_module, tm, system, tmp_path, token_server):
        result = {}
        runs_while_locks_are_held(
            tm_module, system["system_key"], tmp_path, lambda: result.update(tm.refresh_all())
        )
        assert result == {"mirel": "ok"}
