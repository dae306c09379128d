"""Replacing the shared cache's secret while the replicas keep serving: the first secret seals,
every secret opens, the names in Redis never change, and no user exchanges again."""

from __future__ import annotations

import json
import os
import secrets
import subprocess
import time

import pytest

from trevix_dev import dev_systems, exchanges
from trevix_redis import REDIS_SERVER, RedisServer, start_replica

pytest.importorskip("redis", reason="the [redis] extra (redis-py) is not installed")
pytest.importorskip("cryptography", reason="the [redis] extra (cryptography) is not installed")

import redis  # noqa: E402

from trevix.auth._cache.rotation import Keyring, UnknownKey, key_id  # noqa: E402
from trevix.auth._cache.seal import InvalidSeal, Sealer  # noqa: E402
from trevix.auth._cache.secret import load_digest_secret, load_secrets  # noqa: E402
from trevix.auth.exceptions import SharedCacheError  # noqa: E402
from trevix.devserver import DevServer, decode_jwt  # noqa: E402


def _secret(*other: bytes) -> bytes:
    """A fresh secret whose key id is not one of `other`'s: two secrets of one id are both
    tried (and a value then fails to open rather than naming an unknown key), one time in 255."""
    while True:
        secret = secrets.token_hex(32).encode()
        if key_id(secret) not in {key_id(o) for o in other}:
            return secret


OLD = _secret()
NEW = _secret(OLD)

# The rollout: the new secret added second everywhere, then moved first, then the old one
# removed. The digest secret is named once there are two.
STAGES = {
    "before": [OLD],
    "added": [OLD, NEW],
    "moved": [NEW, OLD],
    "removed": [NEW],
}


@pytest.fixture(autouse=True)
def environment(monkeypatch):
    for name in (
        "TREVIX_CACHE_SECRET",
        "TREVIX_CACHE_SECRET_FILE",
        "TREVIX_CACHE_DIGEST_SECRET",
        "TREVIX_CACHE_DIGEST_SECRET_FILE",
    ):
        monkeypatch.delenv(name, raising=False)
    for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")


def keyring(stage: str) -> Keyring:
    listed = STAGES[stage]
    return Keyring(listed, load_digest_secret(listed, None if stage == "before" else OLD))


# ---------------------------------------------------------------------------------------------
# The setting


@pytest.mark.parametrize(
    "text, expected",
    [
        (OLD + b"\n", [OLD]),
        (OLD + b"\n" + NEW + b"\n", [OLD, NEW]),
        (b"\n  " + NEW + b"  \r\n\n" + OLD, [NEW, OLD]),  # blank lines and spaces ignored
        (OLD + b"\n" + OLD + b"\n" + NEW, [OLD, NEW]),  # a repeated line counts once
    ],
    ids=["one", "two", "blank-lines", "repeated"],
)
def test_the_secret_file_lists_one_secret_per_line(monkeypatch, tmp_path, text, expected):
    path = tmp_path / "secret"
    path.write_bytes(text)
    path.chmod(0o600)
    monkeypatch.setenv("TREVIX_CACHE_SECRET_FILE", str(path))
    assert list(load_secrets()) == expected


@pytest.mark.parametrize(
    "given, message",
    [
        ([OLD, b"short"], "secret 2 of the list is too short"),
        (OLD + b"\nshort", "secret 2 of the list is too short"),
        ([], "list of shared cache secrets is empty"),
    ],
    ids=["short-in-list", "short-line", "empty-list"],
)
def test_every_secret_of_the_list_is_checked(given, message):
    with pytest.raises(SharedCacheError, match=message) as info:
        load_secrets(given)
    assert OLD.decode() not in str(info.value)


def test_several_secrets_need_the_digest_secret_named(monkeypatch, tmp_path):
    assert load_digest_secret([OLD]) == OLD  # one secret: it makes the digests too
    with pytest.raises(SharedCacheError, match="no digest secret: set TREVIX_CACHE_DIGEST"):
        load_digest_secret([OLD, NEW])
    path = tmp_path / "digest"
    path.write_bytes(OLD + b"\n")
    path.chmod(0o644)
    monkeypatch.setenv("TREVIX_CACHE_DIGEST_SECRET_FILE", str(path))
    with pytest.raises(SharedCacheError, match="digest secret file .* is open to others"):
        load_digest_secret([NEW])  # checked as the secret file is
    path.chmod(0o600)
    monkeypatch.setenv("TREVIX_CACHE_DIGEST_SECRET_FILE", str(path))
    assert load_digest_secret([NEW]) == OLD
    with pytest.raises(SharedCacheError, match=r"digest secret \(the secret given\) is too short"):
        load_digest_secret([NEW], "short")


# ---------------------------------------------------------------------------------------------
# The keyring


def test_digests_are_the_same_at_every_stage():
    names = {stage: keyring(stage).digest(b"session", "sess-1", 20) for stage in STAGES}
    assert len(set(names.values())) == 1
    assert names["before"] == Sealer(OLD).digest(b"session", "sess-1", 20)  # as before rotation


@pytest.mark.parametrize(
    "sealed_at, opened_at, opens",
    [
        ("before", "added", True),
        ("added", "before", True),  # the old secret still seals while it is first
        ("moved", "added", True),
        ("added", "moved", True),
        ("moved", "removed", True),
        ("before", "removed", False),
        ("moved", "before", False),  # moved first too early: the old replicas cannot open it
    ],
)
def test_which_stage_opens_what(sealed_at, opened_at, opens):
    raw = keyring(sealed_at).seal("k", 3, 4, 1e9, "jwt-text")
    reader = keyring(opened_at)
    if opens:
        assert reader.open("k", raw) == (3, 4, 1e9, "jwt-text")
    else:
        with pytest.raises(UnknownKey):
            reader.open("k", raw)


def test_a_value_names_its_key_whatever_the_order():
    raw = keyring("added").seal("k", 0, 0, 1e9, "j")
    assert raw[1] == key_id(OLD) != 0
    assert keyring("moved").seal("k", 0, 0, 1e9, "j")[1] == key_id(NEW)


def test_altered_or_legacy_values():
    ring = keyring("moved")
    raw = bytearray(ring.seal("k", 0, 0, 1e9, "j"))
    raw[-1] ^= 1
    with pytest.raises(InvalidSeal) as info:
        ring.open("k", bytes(raw))
    assert not isinstance(info.value, UnknownKey)  # altered, not a removed key
    # Sealed before keys had ids (id 0): tried under every key held.
    legacy = Sealer(OLD).seal("k", 1, 2, 1e9, "old-jwt")
    assert legacy[1] == 0 and ring.open("k", legacy).jwt == "old-jwt"
    with pytest.raises(InvalidSeal):
        keyring("removed").open("k", legacy)


def test_secrets_whose_ids_collide_are_both_tried():
    first = OLD
    ident = key_id(first)
    other = next(
        s for s in (secrets.token_hex(32).encode() for _ in range(5000)) if key_id(s) == ident
    )
    raw = Keyring([other], other).seal("k", 0, 0, 1e9, "j")
    assert Keyring([first, other], first).open("k", raw).jwt == "j"


# ---------------------------------------------------------------------------------------------
# Replicas in processes of their own, in the middle of a rollout

if REDIS_SERVER is None:
    pytest.skip("redis-server is not installed", allow_module_level=True)


@pytest.fixture
def servers():
    """One redis-server for the fleet, and a token endpoint: (redis, dev)."""
    with RedisServer() as redis_server, DevServer() as dev:
        yield redis_server, dev


def replica(redis_url, dev, stage, calls, folder) -> subprocess.Popen:
    """A replica whose secret file lists the stage's secrets, one per line."""
    listed = STAGES[stage]
    secret_file = folder / f"secret-{stage}"
    secret_file.write_bytes(b"\n".join(listed) + b"\n")
    secret_file.chmod(0o600)
    env = dict(os.environ, TREVIX_CACHE_SECRET_FILE=str(secret_file))
    if stage != "before":  # named once the rollout begins, and kept
        digest_file = folder / "digest"
        digest_file.write_bytes(OLD + b"\n")
        digest_file.chmod(0o600)
        env["TREVIX_CACHE_DIGEST_SECRET_FILE"] = str(digest_file)
    systems = dev_systems(dev, ["mirel", "vantor"])
    job = {"redis": redis_url, "systems": systems, "calls": calls, "threads": 4, "report": True}
    return start_replica(job, env)


def finish(proc: subprocess.Popen) -> tuple[dict[tuple[str, str], str], dict]:
    """(the JWT each (session, alias) got, the replica's report, its warnings but the one on
    the test server's persistence)."""
    out, _ = proc.communicate(timeout=90)
    assert proc.returncode == 0, out[-2000:]
    lines = [json.loads(line) for line in out.splitlines()]
    got = {}
    for line in lines[:-1]:
        assert "jwt" in line, line
        got[(line["session"], line["alias"])] = line["jwt"]
    report = lines[-1]["report"]
    report["warnings"] = [w for w in report["warnings"] if "keeps its data only" not in w]
    return got, report


def test_a_rollout_across_replicas_logs_nobody_out(servers, tmp_path):
    server, dev = servers
    users = {dev.create_session(user=f"u{i}")[0]: f"u{i}" for i in range(12)}
    sessions = list(users)
    calls = [["get", s, a] for s in sessions for a in ("mirel", "vantor")]
    first, later = calls[:12], calls[12:]  # users of the first stage, users who come later

    def run(stages: list[str], asked: list[list[str]]) -> list[dict]:
        procs = [replica(server.url, dev, stage, asked, tmp_path) for stage in stages]
        results = [finish(proc) for proc in procs]
        for got, report in results:
            assert report["warnings"] == [], report
            for (session, alias), jwt in got.items():
                claims = decode_jwt(jwt, dev.key)
                assert (claims["sub"], claims["aud"]) == (users[session], alias)
        return [got for got, _ in results]

    run(["before"], first)
    assert exchanges(dev) == 12
    client = redis.Redis.from_url(server.url)
    names_before = set(client.scan_iter("trevix:t:*"))
    assert len(names_before) == 12

    # Every mixture of two neighbouring stages shares every token, old and new: nobody
    # exchanges again, and each new user once across the fleet.
    seen: dict[tuple[str, str], str] = {}
    for stages, extra in (
        (["before", "added"], later[:4]),
        (["added", "moved"], later[4:8]),
        (["moved"], later[8:]),  # sealed under the new secret, whoever asks
    ):
        for got in run(stages, first + extra):
            for pair, jwt in got.items():
                assert seen.setdefault(pair, jwt) == jwt
        assert exchanges(dev) == len(seen)
    assert exchanges(dev) == 24
    # The names in Redis did not change with the secrets.
    assert names_before <= set(client.scan_iter("trevix:t:*"))

    # The old secret removed: a value still sealed under it is a miss (one warning), a value
    # sealed under the new one is shared with the replicas of the stage before. The fleet's
    # canary was sealed anew under the new secret: no warning of another secret.
    removed = replica(server.url, dev, "removed", first + later[8:], tmp_path)
    got, report = finish(removed)
    assert len(report["warnings"]) == 1
    assert "sealed under a secret this replica does not hold" in report["warnings"][0]
    assert all(got[tuple(call[1:])] == seen[tuple(call[1:])] for call in later[8:])
    assert exchanges(dev) == 24 + 12  # those of the first stage, sealed under the old secret
    # Written again under the same names: still one key per user and system.
    assert len(set(client.scan_iter("trevix:t:*"))) == 24
    client.close()


def test_a_replica_with_another_digest_secret_is_refused(servers):
    server, _ = servers
    from trevix.auth.shared_cache import RedisTokens

    first = RedisTokens.from_url(server.url, secret=[OLD], retry_interval=0.2)  # under OLD
    try:
        # An emptied Redis (restarted without persistence): the running replica writes the
        # fleet's mark again when it reconnects, before any newcomer can.
        server.kill()
        server.start()
        first.cached("s", "mirel")  # the old connection fails: an outage, then a reconnect
        deadline = time.monotonic() + 30
        while first._outage and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not first._outage
        # The rotation finished but the digest secret was dropped: digests under NEW.
        with pytest.raises(SharedCacheError, match="digest secret is not the one") as info:
            RedisTokens.from_url(server.url, secret=[NEW])
        assert NEW.decode() not in str(info.value) and OLD.decode() not in str(info.value)
        RedisTokens.from_url(server.url, secret=[NEW], digest_secret=OLD).close()
    finally:
        first.close()
