"""Made-up or logged-out session ids: a refusal by the token endpoint is remembered for a short
time, in one process and across replicas, so that a flood of bad sessions does not become a
flood at the endpoint; a session accepted later is held back no longer than that."""

from __future__ import annotations

import secrets
import threading
import time

import pytest

from trevix.auth.exceptions import TokenFetchError
from trevix.devserver import TOKEN_ENDPOINT, DevServer, sign_jwt
from trevix_fakes import Reply, TokenServer, run_threads

KINDS = ["memory", "redis"]


@pytest.fixture
def caches(session_caches):
    """caches(kind, systems, **options): one cache (see session_caches)."""
    return lambda kind, systems, **options: session_caches(kind, systems, **options)[0]


def endpoint_systems(endpoint: TokenServer) -> list[dict]:
    return [{"alias": "mirel", "system_key": "m", "url": endpoint.url, "token_endpoint": "/t"}]


def valid_jwt(n: int) -> str:
    return sign_jwt({"exp": int(time.time()) + 3600, "n": n}, b"k" * 32)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "status, refused_ttl, requests",
    [
        (401, 30, 1),
        (403, 30, 1),
        (401, 0, 3),  # remembering switched off
        (400, 30, 3),  # a malformed request says nothing of the session
        (503, 30, 3),  # the endpoint failing: asked again at once
    ],
)
def test_which_refusals_are_remembered(caches, kind, status, refused_ttl, requests):
    with TokenServer(Reply(status=status, body={"error": "no"})) as endpoint:
        cache = caches(kind, endpoint_systems(endpoint), refused_ttl=refused_ttl)
        for _ in range(3):
            with pytest.raises(TokenFetchError) as info:
                cache.get_token("made-up", "mirel")
            assert str(info.value) == f"获取 mirel JWT 失败: {status}"
        assert endpoint.count("/t") == requests


@pytest.mark.parametrize("kind", KINDS)
def test_a_session_accepted_later_is_held_back_at_most_refused_ttl(caches, kind):
    accepting = threading.Event()

    def respond(rec, n):
        if not accepting.is_set():
            return Reply(status=401, body={"error": "unknown session"})
        return Reply(body={"jwt": valid_jwt(n)})

    with TokenServer() as endpoint:
        endpoint.respond("/t", respond)
        cache = caches(kind, endpoint_systems(endpoint), refused_ttl=0.5)
        with pytest.raises(TokenFetchError):
            cache.get_token("late", "mirel")
        refused_at = time.monotonic()
        accepting.set()  # the login system now knows the session
        with pytest.raises(TokenFetchError):
            cache.get_token("late", "mirel")  # remembered: not asked
        assert endpoint.count("/t") == 1
        time.sleep(max(0.0, refused_at + 0.6 - time.monotonic()))
        assert cache.get_token("late", "mirel")
        assert endpoint.count("/t") == 2

        # A logout ends what was remembered of the session at once.
        accepting.clear()
        cache.forget("late")
        with pytest.raises(TokenFetchError):
            cache.get_token("late", "mirel")
        accepting.set()
        cache.forget("late")
        assert cache.get_token("late", "mirel")
        assert endpoint.count("/t") == 4


@pytest.mark.parametrize("kind, replicas", [("memory", 1), ("redis", 2), ("redis", 3)])
def test_forty_calls_with_made_up_sessions(caches, kind, replicas):
    # 40 calls over 8 made-up session ids, from 8 threads spread over the replicas: one token
    # request per id, whichever replica asks, and every caller refused.
    with DevServer() as dev:
        systems = [
            {
                "alias": "mirel",
                "system_key": "mirel",
                "url": dev.system_url("mirel"),
                "token_endpoint": TOKEN_ENDPOINT,
            }
        ]
        fleet = [caches(kind, systems) for _ in range(replicas)]
        bogus = [secrets.token_urlsafe(24) for _ in range(8)]
        calls = [bogus[i % 8] for i in range(40)]
        refused: list[str] = []
        lock = threading.Lock()

        def worker(n: int) -> None:
            for i in range(n, 40, 8):
                try:
                    fleet[i % replicas].get_token(calls[i], "mirel")
                except TokenFetchError as exc:
                    with lock:
                        refused.append(str(exc))

        run_threads([threading.Thread(target=worker, args=(n,)) for n in range(8)], 60)
        assert refused == ["获取 mirel JWT 失败: 401"] * 40
        assert dev.stats()["requests"] == {"mirel": 8}
