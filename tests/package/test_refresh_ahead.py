"""Refresh ahead: a user who keeps calling never waits for an exchange, and each token's
lifetime costs one exchange, fleet-wide; logouts, failures and idle tokens bound it."""

from __future__ import annotations

import threading
import time

import pytest

from trevix.auth import SessionTokenCache
from trevix.auth._cache.refresh_ahead import RefreshAhead, check_settings, issued_at
from trevix.devserver import TOKEN_ENDPOINT, DevServer, decode_jwt, sign_jwt
from trevix_fakes import LeanRegistry, LeanStore, Reply, TokenServer

KINDS = ["memory", "redis"]
KEY = b"k" * 32


@pytest.fixture
def threshold(tm_mod, monkeypatch):
    """Tokens leave state "valid" 1 s before their end."""
    monkeypatch.setattr(tm_mod, "REFRESH_THRESHOLD", 1)


class Recording:
    """Managers that note the thread of each exchange, in `exchanged_in`."""

    def __init__(self, tm_mod) -> None:
        self.exchanged_in: list[str] = []
        record = self.exchanged_in

        class Manager(tm_mod.TokenManager):
            def get_token_by_session(self, session_id, alias):
                record.append(threading.current_thread().name)
                return super().get_token_by_session(session_id, alias)

        self.cls = Manager

    def __call__(self, systems):
        return self.cls(LeanStore(None, saving=False), LeanRegistry(*systems))


@pytest.fixture
def fleet(session_caches, tm_mod):
    """fleet(kind, systems, n, **options): session_caches whose exchanges are recorded in
    `fleet.exchanged_in`."""
    recording = Recording(tm_mod)

    def make(kind, systems, n=1, **options):
        return session_caches(kind, systems, n, manager=recording, **options)

    make.exchanged_in = recording.exchanged_in
    return make


def test_settings_and_the_window():
    with pytest.raises(ValueError, match="refresh_ahead must be a share"):
        check_settings(1.0, 4)
    with pytest.raises(ValueError, match="refresh_workers must be a positive"):
        check_settings(0.3, 0)
    ahead = RefreshAhead(1 / 3, 1)
    assert ahead.window_start(100.0, 130.0) == pytest.approx(120.0)
    assert RefreshAhead(0.0, 1).window_start(100.0, 130.0) == float("inf")
    assert ahead.window_start(130.0, 130.0) == float("inf")  # nothing left to refresh ahead of
    assert issued_at(sign_jwt({"iat": 123}, KEY)) == 123.0
    assert issued_at(sign_jwt({"exp": 123}, KEY)) is None and issued_at("not.a.jwt") is None


@pytest.mark.parametrize("kind, replicas", [("memory", 1), ("redis", 2)])
def test_steady_traffic_never_waits_and_makes_one_exchange_per_lifetime(
    fleet, threshold, kind, replicas
):
    # 4-s tokens, "valid" for 3 s, due for refresh in their last second of that: over some
    # 7 s of calls every 20 ms, from a thread per replica.
    with DevServer(token_ttl=4, latency=0.2) as dev:
        systems = [
            {
                "alias": "mirel",
                "system_key": "mirel",
                "url": dev.system_url("mirel"),
                "token_endpoint": TOKEN_ENDPOINT,
            }
        ]
        caches = fleet(kind, systems, replicas, refresh_ahead=1 / 3)
        session = dev.create_session(user="ada")[0]
        first = caches[0].get_token(session, "mirel")  # the one exchange a caller waits for
        served: list[tuple[float, str]] = []
        stop = time.monotonic() + 7

        def traffic(cache: SessionTokenCache) -> None:
            while time.monotonic() < stop:
                served.append((time.time(), cache.get_token(session, "mirel")))
                time.sleep(0.02)

        threads = [
            threading.Thread(target=traffic, args=(c,), name=f"caller-{i}")
            for i, c in enumerate(caches)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)

    # No caller thread exchanged: every exchange after the first ran in the background.
    exchanged_in = fleet.exchanged_in
    callers = [n for n in exchanged_in if not n.startswith("trevix-refresh")]
    assert callers == ["MainThread"], exchanged_in
    # Each token was served while valid, and each exchange's token reached the callers:
    # one exchange per lifetime, fleet-wide.
    tokens = {jwt for _, jwt in served} | {first}
    for at, jwt in served:
        assert at <= decode_jwt(jwt, dev.key)["exp"] - 1 + 0.5  # (the time of the return)
    issued = sum(dev.stats()["issued"].values())
    assert issued == len(exchanged_in) and len(tokens) >= issued - 1  # the last may be unseen
    assert 3 <= issued <= 6  # a refresh every 2 s or so, not one per call


@pytest.fixture
def endpoint():
    """A token endpoint that grants 6-s JWTs (with `iat`), or fails with `endpoint.status`;
    the reply to request `endpoint.held` waits for `endpoint.gate`."""

    def respond(rec, n):
        if endpoint.status != 200:
            return Reply(status=endpoint.status, body={"error": "no"})
        now = int(time.time())
        jwt = sign_jwt({"iat": now, "exp": now + 6, "n": n}, KEY)
        return Reply(body={"jwt": jwt}, gate=endpoint.gate if n == endpoint.held else None)

    with TokenServer() as endpoint:
        endpoint.status, endpoint.held, endpoint.gate = 200, 0, threading.Event()
        endpoint.respond("/t", respond)
        endpoint.systems = [
            {"alias": "mirel", "system_key": "m", "url": endpoint.url, "token_endpoint": "/t"}
        ]
        yield endpoint


def wait_until_due(cache, session: str) -> str:
    """Get a token, then wait until it is inside its window (the last half of its 5 s of
    validity) with 2 s of validity left."""
    jwt = cache.get_token(session, "mirel")
    time.sleep(max(0.0, decode_jwt(jwt, KEY)["iat"] + 3 - time.time()))
    return jwt


@pytest.mark.parametrize("kind", KINDS)
def test_a_token_nobody_asks_for_is_not_refreshed(fleet, threshold, endpoint, kind):
    (cache,) = fleet(kind, endpoint.systems, refresh_ahead=0.5)
    wait_until_due(cache, "idle")
    time.sleep(0.3)
    assert endpoint.count("/t") == 1  # no hit in its window: left to expire


@pytest.mark.parametrize("kind", KINDS)
def test_a_logout_cancels_a_pending_refresh(fleet, threshold, endpoint, kind):
    (cache,) = fleet(kind, endpoint.systems, refresh_ahead=0.5, refresh_workers=1)
    backend = cache.shared._ahead.refresher if kind == "redis" else cache._backend._refresher
    gate = threading.Event()
    backend.due(("blocker", "x"), time.time() + 60, lambda: gate.wait(10) and "ok")
    wait_until_due(cache, "ada")
    cache.get_token("ada", "mirel")  # due: queued behind the blocker in the one worker
    assert len(backend) == 2
    cache.forget("ada")
    assert len(backend) == 1
    gate.set()
    time.sleep(0.3)
    assert endpoint.count("/t") == 1


@pytest.mark.parametrize("kind", KINDS)
def test_a_refresh_running_at_a_logout_is_not_kept(fleet, threshold, endpoint, kind):
    (cache,) = fleet(kind, endpoint.systems, refresh_ahead=0.5)
    endpoint.held = 2
    wait_until_due(cache, "ada")
    cache.get_token("ada", "mirel")  # due: the refresh's exchange is held at the endpoint
    endpoint.wait_for("/t", 2)
    cache.forget("ada")
    endpoint.gate.set()
    time.sleep(0.3)  # the refresh lands, after the logout
    assert decode_jwt(cache.get_token("ada", "mirel"), KEY)["n"] == 3  # exchanged anew


@pytest.mark.parametrize("kind", KINDS)
def test_a_failed_refresh_is_retried_and_never_ends_the_token(fleet, threshold, endpoint, kind):
    (cache,) = fleet(kind, endpoint.systems, refresh_ahead=0.5)
    jwt = wait_until_due(cache, "ada")
    endpoint.status = 503
    assert cache.get_token("ada", "mirel") == jwt  # due: the refresh fails in the background
    endpoint.wait_for("/t", 2)
    time.sleep(0.1)
    assert cache.get_token("ada", "mirel") == jwt  # still served while valid
    endpoint.status = 200
    endpoint.wait_for("/t", 3, timeout=5)  # tried again after a pause (1 s)
    deadline = time.monotonic() + 5
    while cache.get_token("ada", "mirel") == jwt and time.monotonic() < deadline:
        time.sleep(0.02)
    assert decode_jwt(cache.get_token("ada", "mirel"), KEY)["n"] == 3


def test_at_most_refresh_workers_at_once_and_none_left_idle(monkeypatch):
    from trevix.auth._cache import refresh_ahead

    monkeypatch.setattr(refresh_ahead, "IDLE_EXIT", 0.2)
    ahead = RefreshAhead(0.5, 2)
    running, peak, lock = [0], [0], threading.Lock()
    done = threading.Semaphore(0)

    def run() -> str:
        with lock:
            running[0] += 1
            peak[0] = max(peak[0], running[0])
        time.sleep(0.05)
        with lock:
            running[0] -= 1
        done.release()
        return "ok"

    for n in range(8):
        ahead.due(("s", str(n)), time.time() + 60, run)
        ahead.due(("s", str(n)), time.time() + 60, run)  # asked again: once
    for _ in range(8):
        assert done.acquire(timeout=10)
    assert peak[0] == 2
    deadline = time.monotonic() + 10
    while ahead._threads and time.monotonic() < deadline:
        time.sleep(0.02)
    assert ahead._threads == []  # idle workers end; the next refresh starts one again
    ahead.due(("s", "again"), time.time() + 60, run)
    assert done.acquire(timeout=10)
    ahead.close()
