"""What lies in Redis, and the only commands that write it.

`prefix` defaults to "trevix:"; S and A are keyed digests of the session id and of the
system (see `RedisTokens`), under a key derived from the shared secret:

    {prefix}t:{S}:A                one JWT, sealed, expiring when it leaves state "valid"
    {prefix}g:{S}                  the session's generation, raised by forget()
    {prefix}epoch                  the cache's generation, raised by clear()
    {prefix}l:{S}:A:G.E            the exchange lock of one (session, system) and generation
    {prefix}r:{S}:A:G.E            a refusal of the session by the token endpoint (its status)
    {prefix}digests                the fleet's mark of its digest secret (a keyed digest)
    channel {prefix}done           the name of each lock released, for the replicas waiting

A token is written only by the guarded script, which refuses it when the session's generation
is no longer the one read before the exchange; a token written before a clear() is dead on
every read, its epoch being an older one. Reading a token is one MGET (value, generation,
epoch).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from trevix.auth._cache.redis_lock import ms
from trevix.auth._cache.seal import InvalidSeal, Opened, Sealer

__all__ = ["Schema"]

_Key = tuple[str, str]


class Schema:
    """The key names of one prefix and the commands on them."""

    WRITE = """
if (redis.call('GET', KEYS[2]) or '0') ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
return 1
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
        self.sealer = sealer
        self._refused = refused  # told of each stored value that does not open
        self.prefix = prefix
        self.channel = f"{prefix}done"
        self.epoch_key = f"{prefix}epoch"
        self.digests_key = f"{prefix}digests"
        self.generation_ttl = generation_ttl
        self._write = client.register_script(self.WRITE)

    def value_key(self, key: _Key) -> str:
        return f"{self.prefix}t:{{{key[0]}}}:{key[1]}"

    def generation_key(self, session: str) -> str:
        return f"{self.prefix}g:{{{session}}}"

    def lock_name(self, key: _Key, generation: int, epoch: int) -> str:
        return f"{self.prefix}l:{{{key[0]}}}:{key[1]}:{generation}.{epoch}"

    def refusal_key(self, key: _Key, generation: int, epoch: int) -> str:
        return f"{self.prefix}r:{{{key[0]}}}:{key[1]}:{generation}.{epoch}"

    def read(self, key: _Key) -> tuple[Opened | None, int, int]:
        """(the token stored for `key` under the current generations, or None; the session's
        generation; the epoch): one round trip."""
        name = self.value_key(key)
        raw, generation, epoch = self.client.mget(name, self.generation_key(key[0]), self.epoch_key)
        gen, ep = int(generation or 0), int(epoch or 0)
        if raw is None:
            return None, gen, ep
        try:
            if self.sealer.generations(raw) != (gen, ep):
                return None, gen, ep  # written before a forget() or clear(): dead
            return self.sealer.open(name, raw), gen, ep
        except InvalidSeal as exc:
            self._refused(exc)
            return None, gen, ep

    def write(self, key: _Key, sealed: bytes, generation: int, seconds: float) -> None:
        """Store a sealed token for `seconds`, unless the session's generation moved on."""
        self._write(
            keys=[self.value_key(key), self.generation_key(key[0])],
            args=[sealed, str(generation), ms(seconds)],
        )

    def raise_generation(self, session: str) -> None:
        name = self.generation_key(session)
        with self.client.pipeline(transaction=True) as pipe:
            pipe.incr(name)
            pipe.pexpire(name, ms(self.generation_ttl))
            pipe.execute()

    def raise_epoch(self) -> None:
        self.client.incr(self.epoch_key)
