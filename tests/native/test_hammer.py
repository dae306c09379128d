"""Every operation of the token manager at once from many threads, while another thread rebinds
the module's globals to equal, freshly made objects and puts them back; keys shared by several
aliases. What must hold: one request per key, only the results and exceptions the operations
may give, the same lock for a key every time, every lock free at the end, no crash.

Sized for the free-threaded build with the GIL off yet quick on the others:
TREVIX_HAMMER_THREADS (default 8) threads of TREVIX_HAMMER_CALLS (default 200) calls each;
the ThreadSanitizer and long runs raise them.
"""

from __future__ import annotations

import datetime as dt
import fcntl
import os
import random
import threading
import types
from dataclasses import dataclass, field
from pathlib import Path

import httpx
import pytest

from trevix.auth import CredentialStore, SystemRegistry
from trevix.auth.exceptions import NotAuthenticatedError, TokenFetchError
from trevix_fakes import Reply, run_threads
from trevix_locks import lock_file_free, open_fds_to, thread_lock_free
from trevix_memory import MemoryRegistry, MemoryStore, make_session, unique_key, utc_in

THREADS = int(os.environ.get("TREVIX_HAMMER_THREADS", "8"))
CALLS = int(os.environ.get("TREVIX_HAMMER_CALLS", "200"))
SHARED_KEYS = 4  # each reached through two aliases with endpoints of their own
REFRESHED = 2  # systems only the refreshing operations use

pytestmark = [pytest.mark.thread_sensitive, pytest.mark.thread_unsafe]


def fresh_copy(value, subclasses: dict):
    """An object that behaves as `value` does for the module. Numbers and namespaces are made
    anew each call, so that the one they replace is freed at once while another thread may
    still read it; classes are made once (each new class would be garbage for the collector,
    whose pauses stop every thread)."""
    if isinstance(value, int):
        return int(str(value))  # beyond the small-int cache: a new object
    if isinstance(value, types.ModuleType):
        return types.SimpleNamespace(**vars(value))
    if value is dt.timezone:  # not subclassable; the module reads timezone.utc
        return types.SimpleNamespace(utc=dt.timezone.utc)
    if value not in subclasses:
        subclasses[value] = type(value.__name__, (value,), {})
    return subclasses[value]


# Names rebound meanwhile. The lock registry and its mutex are not among them: a fresh
# mapping or mutex legitimately hands out a second lock for a key (test_thread_locks.py).
REBOUND = [
    "httpx",
    "os",
    "fcntl",
    "threading",
    "datetime",
    "timezone",
    "NotAuthenticatedError",
    "TokenFetchError",
    "REFRESH_THRESHOLD",
    "MAX_JWT_TTL",
]

# Seconds from now (or a document as is) and the status it must have.
STATUS_CASES = [
    (3600, "valid"),
    (60, "needs_refresh"),
    (-60, "expired"),
    ({"expires_at": "not a time"}, "expired"),
    ({}, "expired"),
]


@dataclass
class Seen:
    """What the workers saw, merged under one lock."""

    guard: threading.Lock = field(default_factory=threading.Lock)
    jwts: dict = field(default_factory=dict)  # system key -> set of tokens handed out
    locks: dict = field(default_factory=dict)  # key -> the lock first handed out
    unexpected: list = field(default_factory=list)
    calls: int = 0


@pytest.fixture(params=["memory", "files"])
def world(request, tmp_path, token_server):
    """Systems, stores and registries: in memory, or the package's own file-backed ones."""
    url = token_server.url
    shared = [unique_key("hammer") for _ in range(SHARED_KEYS)]
    records = []
    for i, key in enumerate(shared):
        for side in "ab":
            path = f"/{side}{i}/token"
            token_server.respond(
                path,
                lambda rec, n, key=key, path=path: Reply(
                    body={"jwt": f"{key}{path}#{n}", "expires_in": 3600}
                ),
            )
            records.append(
                {"alias": f"{side}{i}", "system_key": key, "url": url, "token_endpoint": path}
            )
    down = unique_key("down")
    token_server.reply("/down/token", status=503, raw=b"{}")
    records.append(
        {"alias": "down", "system_key": down, "url": url, "token_endpoint": "/down/token"}
    )
    refreshed = []
    for i in range(REFRESHED):
        path = f"/r{i}/token"
        token_server.reply(path, body={"jwt": f"r{i}", "expires_in": 3600})
        refreshed.append(
            {"alias": f"r{i}", "system_key": unique_key("r"), "url": url, "token_endpoint": path}
        )
    session = make_session()
    homes = [tmp_path / name for name in ("main", "refresh", "none")]
    if request.param == "memory":
        stores = [
            MemoryStore(dict(session), homes[0]),
            MemoryStore(dict(session), homes[1]),
            MemoryStore({}, homes[2]),
        ]
        registries = [MemoryRegistry(records), MemoryRegistry(refreshed)]
    else:
        stores = [CredentialStore(home) for home in homes]
        for store in stores[:2]:
            store.save_session(session["session_id"], session["session_expires_at"])
        registries = [SystemRegistry(records), SystemRegistry(refreshed)]
    for home in homes:
        home.mkdir(exist_ok=True)
    return types.SimpleNamespace(
        shared=shared,
        down=down,
        records=records,
        refreshed=refreshed,
        stores=stores,
        registries=registries,
        homes=homes,
        session_id=session["session_id"],
    )


def hammer(tm_mod, world, seen: Seen, seed: int, start: threading.Barrier) -> None:
    """One worker: CALLS operations drawn at random, each result checked on the spot."""
    main = tm_mod.TokenManager(world.stores[0], world.registries[0])
    refresher = tm_mod.TokenManager(world.stores[1], world.registries[1])
    no_session = tm_mod.TokenManager(world.stores[2], world.registries[0])
    rng = random.Random(seed)
    shared_aliases = [r["alias"] for r in world.records if r["alias"] != "down"]
    key_of = {r["alias"]: r["system_key"] for r in world.records}
    refreshed = [r["alias"] for r in world.refreshed]
    down_message = f"获取 {world.down} JWT 失败: 503"
    jwts: dict = {}
    locks: dict = {}
    unexpected = []

    def expect(ok: bool, what: str) -> None:
        if not ok:
            unexpected.append(what)

    start.wait()
    for _ in range(CALLS):
        roll = rng.random()
        alias = rng.choice(shared_aliases)
        try:
            if roll < 0.35:
                jwt = main.get_token(alias)
                expect(type(jwt) is str and jwt.startswith(key_of[alias] + "/"), repr(jwt))
                jwts.setdefault(key_of[alias], set()).add(jwt)
            elif roll < 0.5:
                result = main.check_token(alias)
                expect(
                    type(result) is dict
                    and list(result) == ["valid", "expires_in"]
                    and result["expires_in"] >= 0
                    and result["valid"] == (result["expires_in"] > 0),
                    repr(result),
                )
            elif roll < 0.62:
                doc, status = rng.choice(STATUS_CASES)
                if type(doc) is int:
                    doc = {"expires_at": utc_in(doc)}
                got = main.token_status(doc)
                expect(got == status, f"token_status({doc}) -> {got!r}")
            elif roll < 0.7:
                expect(main.get_session_id() == world.session_id, "session id")
            elif roll < 0.82:
                key = rng.choice(world.shared) if rng.random() < 0.8 else unique_key("lk")
                lock = tm_mod._get_thread_lock(key)
                first = locks.setdefault(key, lock)
                expect(lock is first and type(lock) is type(threading.Lock()), key)
            elif roll < 0.9:
                with pytest.raises(NotAuthenticatedError) as ei:
                    no_session.get_token(alias)
                expect(str(ei.value) == "未登录，请运行: trevix auth login", str(ei.value))
            elif roll < 0.96:
                with pytest.raises(LookupError):
                    main.get_token(rng.choice(["", "nowhere"]))
            elif roll < 0.97:
                with pytest.raises(TokenFetchError) as ei:
                    main.get_token("down")
                expect(str(ei.value) == down_message, str(ei.value))
            elif roll < 0.98:
                which = rng.choice(refreshed)
                expect(refresher.refresh_token(which) == which, which)
            elif roll < 0.99:
                which = rng.choice(refreshed)
                got = refresher.get_token_by_session(world.session_id, which)
                expect(got == which, got)
            elif roll < 0.995:
                got = refresher.refresh_all()
                expect(got == dict.fromkeys(refreshed, "ok"), repr(got))
            else:
                expect(main.get_token(alias) == main.get_token(alias), alias)
        except Exception as exc:  # anything else is a finding, reported with the others
            unexpected.append(f"{type(exc).__name__}: {exc}"[:300])
    with seen.guard:
        seen.calls += CALLS
        seen.unexpected += unexpected
        for key, got in jwts.items():
            seen.jwts.setdefault(key, set()).update(got)
        for key, lock in locks.items():
            if seen.locks.setdefault(key, lock) is not lock:
                seen.unexpected.append(f"two locks for {key}")


def rebind(tm_mod, stop: threading.Event) -> None:
    originals = {name: getattr(tm_mod, name) for name in REBOUND if hasattr(tm_mod, name)}
    subclasses: dict = {}
    try:
        while not stop.is_set():
            for name, value in originals.items():
                setattr(tm_mod, name, fresh_copy(value, subclasses))
                setattr(tm_mod, name, value)
            # Without a pause the rebinding thread takes a core of its own, which on a small
            # machine slows the workers more than it adds to the pressure.
            stop.wait(0.0005)
    finally:
        for name, value in originals.items():
            setattr(tm_mod, name, value)


def test_hammer_keeps_every_guarantee(tm_mod, world, token_server):
    seen = Seen()
    start = threading.Barrier(THREADS)
    stop = threading.Event()
    rebinder = threading.Thread(target=rebind, args=(tm_mod, stop))
    workers = [
        threading.Thread(target=hammer, args=(tm_mod, world, seen, n, start))
        for n in range(THREADS)
    ]
    rebinder.start()
    try:
        run_threads(workers)
    finally:
        stop.set()
        rebinder.join()

    assert seen.unexpected == []
    assert seen.calls == THREADS * CALLS
    # One request per key, whichever alias asked, and every caller got that one token.
    for i, key in enumerate(world.shared):
        paths = (f"/a{i}/token", f"/b{i}/token")
        requests = [r for r in token_server.requests if r.path in paths]
        if key in seen.jwts:
            assert len(requests) == 1, key
            assert seen.jwts[key] == {f"{key}{requests[0].path}#1"}
        else:
            assert requests == [], key
    # A key's requests never overlap: the failing system is asked once per call, in turn.
    down = sorted(
        (r for r in token_server.requests if r.path == "/down/token"), key=lambda r: r.arrival
    )
    for earlier, later in zip(down, down[1:]):
        assert later.arrival >= earlier.done
    # Every lock is free, the mutex too, and no lock file is left open or locked.
    for key in [*world.shared, world.down]:
        assert thread_lock_free(tm_mod, key), key
    for key, lock in seen.locks.items():
        assert tm_mod._get_thread_lock(key) is lock, key
    assert not tm_mod._thread_locks_mutex.locked()
    for home in world.homes:
        for lock_path in Path(home).glob(".lock_*"):
            assert not open_fds_to(lock_path), lock_path
            assert lock_file_free(lock_path), lock_path
    # The globals are back.
    assert tm_mod.httpx is httpx and tm_mod.fcntl is fcntl and tm_mod.os is os
    assert tm_mod.datetime is dt.datetime and tm_mod.threading is threading
