"""What lies in Redis, and the only commands that write it.

`prefix` defaults to "trevix:"; S and A are keyed digests of the session id and of the
system (see `RedisTokens`), under a key derived from the shared secret:

    {prefix}t:{S}:A                one JWT, sealed, expiring when it leaves state "valid"
    {prefix}g:{S}                  the session's generation, raised by forget()
    {prefix}epoch                  the cache's generation, raised by clear()
    {prefix}l:{S}:A:G.E            the exchange lock of one (session, system) and generation
    {prefix}run                    the Redis process the epoch was set for (run_id, replid)
    {prefix}canary                 a value sealed under the fleet's secret
    {prefix}r:{S}:A:G.E            a refusal of the session by the token endpoint (its status)
    {prefix}digests                the fleet's mark of its digest secret (a keyed digest)
    channel {prefix}done           the name of each lock released, for the replicas waiting

Rules that keep a logged-out token dead whatever Redis loses or holds:
- A token is written only by the guarded script, which refuses it when the session's
  generation is no longer the one read before the exchange; one written before a clear() is
  dead on every read, its epoch being an older one.
- The same script makes sure that the session's generation and the epoch exist while the
  token does: the generation key lives at least as long as every token it guards. A stored
  token whose generation or epoch is missing (evicted, expired, deleted) is therefore never
  trusted; neither is a generation or epoch that is not a number this cache writes.
- A generation or epoch that cannot be read is replaced by a fresh random one (which ends
  every token it guarded); an absent one that is raised starts at a fresh random value too,
  so a lost key never brings an older value back.
Reading a token is one MGET (value, generation, epoch).
"""

from __future__ import annotations

import logging
import secrets
from collections.abc import Callable, Iterable
from typing import Any

from trevix.auth._cache.client import direct, pack
from trevix.auth._cache.redis_lock import ms
from trevix.auth._cache.seal import InvalidSeal, Opened, Sealer

__all__ = ["Read", "Schema", "Unreadable", "fresh", "number"]

log = logging.getLogger("trevix.auth.shared_cache")

_Key = tuple[str, str]

# The numbers this cache writes are decimal, at most 15 digits (exact in Lua's doubles).
_FRESH_BITS = 48  # a fresh generation: random, far from any counted one, still 15 digits
_REPLAY_BATCH = 500
_READS = 4096  # keys whose names and read command are remembered


def fresh() -> int:
    return (1 << 40) + secrets.randbits(_FRESH_BITS - 1)


def number(raw: object) -> int | None:
    """A generation or epoch as this cache writes it, else None."""
    if type(raw) is bytes and 0 < len(raw) <= 15 and raw.isdigit():  # ASCII digits only
        return int(raw)
    return None


# (the token sealed under the current generations, if any; the generation; the epoch): a
# plain tuple, made on every hit.
Read = tuple[Opened | None, int, int]


class Unreadable(Exception):
    """Redis holds something at a generation or the epoch that this cache did not write, or a
    token without the generation that guards it; what it guarded was ended."""


class Schema:
    """The key names of one prefix and the commands on them."""

    # KEYS: value, generation, the epoch (where it lies in the same slot). ARGV: sealed
    # value, the generation read, milliseconds. 1 written, 0 refused (the generation moved
    # on), -2 / -3 the generation / the epoch is not a text value.
    WRITE = """
local g = redis.pcall('GET', KEYS[2])
if type(g) == 'table' then return -2 end
local e = true  -- without KEYS[3] (a cluster: the epoch lies in another slot)
if KEYS[3] then e = redis.pcall('GET', KEYS[3]) end
if type(e) == 'table' then return -3 end
if (g or '0') ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
if not e then redis.call('SET', KEYS[3], '0') end
if not g then
  redis.call('SET', KEYS[2], '0', 'PX', ARGV[3])
elseif redis.call('PTTL', KEYS[2]) < tonumber(ARGV[3]) then
  redis.call('PEXPIRE', KEYS[2], ARGV[3])
end
return 1
"""
    # KEYS: a generation or the epoch. ARGV: least milliseconds to keep it (0: for good), a
    # fresh value. The next number, or the fresh one where there was none or not ours.
    RAISE = """
local v = redis.pcall('GET', KEYS[1])
local n = tonumber(ARGV[2])
if type(v) == 'string' and #v <= 15 and string.match(v, '^[0-9]+$') then
  n = tonumber(v) + 1
end
local keep = tonumber(ARGV[1])
local left = redis.call('PTTL', KEYS[1])
redis.call('DEL', KEYS[1])
if keep > 0 then
  if left > keep then keep = left end
  redis.call('SET', KEYS[1], string.format('%d', n), 'PX', keep)
else
  redis.call('SET', KEYS[1], string.format('%d', n))
end
return n
"""

    def __init__(
        self,
        client: Any,
        prefix: str,
        generation_ttl: float,
        sealer: Sealer,
        refused: Callable[[InvalidSeal], None],
    ) -> None:
        self.client = client
        self.prefix = prefix
        self.sealer = sealer
        self.channel = f"{prefix}done"
        # Where the keys of the whole fleet (not of one session) are named.
        self.fleet = self.fleet_prefix(prefix)
        self.epoch_key = f"{self.fleet}epoch"
        self.run_key = f"{self.fleet}run"
        self.canary_key = f"{self.fleet}canary"
        self.digests_key = f"{self.fleet}digests"
        self.generation_ttl = generation_ttl
        self._refused = refused  # told of each stored value that does not open
        self._told = False  # of a generation not ours, once
        self._systems: dict[str, str] = {}  # system identity -> its digest
        # A token's read as one command on a pooled connection, packed once per key (None:
        # through the client's own commands), and the value's name remembered with it.
        self.direct = direct(client)
        self._reads: dict[_Key, tuple[str, list[bytes]]] = {}
        self._write = client.register_script(self.WRITE)
        self._raise = client.register_script(self.RAISE)

    @staticmethod
    def fleet_prefix(prefix: str) -> str:
        return prefix

    def session(self, session_id: str) -> str:
        return self.sealer.digest(b"session", session_id, 20)

    def key(self, session_id: str, system: str) -> _Key:
        """The names of one session's token for one system (by its identity)."""
        return self.session(session_id), self.system(system)

    def system(self, system: str) -> str:
        """The digest that names a system (by its identity)."""
        digest = self._systems.get(system)
        if digest is None:
            digest = self.sealer.digest(b"system", system, 10)
            if len(self._systems) < 4096:  # systems are few; a registry that churns is not
                self._systems[system] = digest
        return digest

    def value_key(self, key: _Key) -> str:
        return f"{self.prefix}t:{{{key[0]}}}:{key[1]}"

    def generation_key(self, session: str) -> str:
        return f"{self.prefix}g:{{{session}}}"

    def lock_name(self, key: _Key, generation: int, epoch: int) -> str:
        return f"{self.prefix}l:{{{key[0]}}}:{key[1]}:{generation}.{epoch}"

    def refusal_key(self, key: _Key, generation: int, epoch: int) -> str:
        return f"{self.prefix}r:{{{key[0]}}}:{key[1]}:{generation}.{epoch}"

    def read(self, key: _Key, again: bool = True) -> Read:
        """The token stored for `key` under the current generations (or None), with those
        generations: one round trip. A generation that cannot be trusted is ended and read
        again once; Unreadable when it still cannot be."""
        known = self._reads.get(key)
        if known is None:
            known = self._read_of(key)
        name, command = known
        run = self.direct
        if run is None:
            raw, generation, epoch = self.fetch(name, self.generation_key(key[0]))
        else:
            raw, generation, epoch = run(command)
        gen, ep = number(generation), number(epoch)
        if gen is None or ep is None or raw is None:
            broken = ""
            if (generation is not None and gen is None) or (raw is not None and generation is None):
                broken = "generation"
                self.raise_generation(key[0])
            if (epoch is not None and ep is None) or (raw is not None and epoch is None):
                broken = "epoch"
                self.raise_epoch()
            if broken:
                self._ended()
                if not again:
                    raise Unreadable(broken)
                return self.read(key, again=False)
            gen, ep = gen or 0, ep or 0
            if raw is None:
                return None, gen, ep
        try:
            opened = self.sealer.opened(name, raw)
            if opened is not None:
                current = opened.generation == gen and opened.epoch == ep
                return opened if current else None, gen, ep
            if self.sealer.generations(raw) != (gen, ep):
                return None, gen, ep  # written before a forget() or clear(): dead
            return self.sealer.open(name, raw), gen, ep
        except InvalidSeal as exc:
            self._refused(exc)
            return None, gen, ep

    def _read_of(self, key: _Key) -> tuple[str, list[bytes]]:
        name = self.value_key(key)
        known = name, pack("MGET", name, self.generation_key(key[0]), self.epoch_key)
        if len(self._reads) >= _READS:
            self._reads.clear()
        self._reads[key] = known
        return known

    def fetch(self, name: str, generation_key: str) -> list[Any]:
        """[the stored value, the session's generation, the epoch], as Redis holds them."""
        return list(self.client.mget(name, generation_key, self.epoch_key))

    def guarded_keys(self, key: _Key) -> list[str]:
        """The keys the guarded write reads and writes."""
        return [self.value_key(key), self.generation_key(key[0]), self.epoch_key]

    def write(self, key: _Key, sealed: bytes, generation: int, seconds: float) -> None:
        """Store a sealed token for `seconds`, unless the session's generation moved on."""
        done = self._write(
            keys=self.guarded_keys(key),
            args=[sealed, str(generation), ms(seconds)],
        )
        if done == -2:
            self.raise_generation(key[0])
            self._ended()
        elif done == -3:
            self.raise_epoch()
            self._ended()

    def _ended(self) -> None:
        if self._told:
            return
        self._told = True
        log.warning(
            "shared token cache: Redis held a generation this cache did not write, or a token "
            "without the generation that guards it (evicted, expired or deleted): what it "
            "guarded was ended, and its tokens are exchanged anew"
        )

    def raise_generation(self, session: str) -> None:
        self._raise(keys=[self.generation_key(session)], args=[ms(self.generation_ttl), fresh()])

    def raise_generations(self, sessions: Iterable[str]) -> None:
        """Raise many sessions' generations, a batch per round trip."""
        batch: list[str] = []
        for session in sessions:
            batch.append(session)
            if len(batch) == _REPLAY_BATCH:
                self._raise_batch(batch)
                batch = []
        if batch:
            self._raise_batch(batch)

    def _raise_batch(self, sessions: list[str]) -> None:
        with self.client.pipeline(transaction=False) as pipe:
            for session in sessions:
                self._raise(
                    keys=[self.generation_key(session)],
                    args=[ms(self.generation_ttl), fresh()],
                    client=pipe,
                )
            pipe.execute()

    def deliver(self, forgets: list[str], clear: bool) -> None:
        """Deliver logouts recorded during an outage."""
        if clear:
            self.raise_epoch()
        else:
            self.client.ping()
        self.raise_generations(forgets)

    def raise_epoch(self) -> None:
        self._raise(keys=[self.epoch_key], args=[0, fresh()])
