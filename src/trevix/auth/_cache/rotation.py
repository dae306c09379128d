"""Several secrets at once, so that the shared secret can be replaced without logging anyone
out: the first secret seals, every one opens (the shape of Fernet's MultiFernet).

Each sealed value carries the id of the key that sealed it. The id is made from the secret
itself (never from its place in the list), so replicas that list the same secrets in another
order, as they do in the middle of a rotation, name each key alike. Id 0 was written before
keys had ids; such a value is tried under every key.

The keyed digests that name a session and a system in Redis must not change with the secrets:
a replica that named a session differently would neither find its tokens nor see its
logouts. They are made under a digest secret of their own, which is the secret itself while
there is only one; a list of several secrets needs it named (the one in use before the
rotation began), and it is never rotated: it only names keys, it opens nothing.
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Callable, Sequence
from typing import Any

from trevix.auth._cache import metrics
from trevix.auth._cache.seal import InvalidSeal, Opened, Sealer, derive
from trevix.auth.exceptions import SharedCacheError

__all__ = ["Keyring", "RefusedSeals", "UnknownKey", "check_digests", "key_id"]

log = logging.getLogger("trevix.auth.shared_cache")


class UnknownKey(InvalidSeal):
    """A value sealed under a secret this replica does not hold: one removed since (or not
    yet added here)."""


def key_id(secret: bytes) -> int:
    """The id (1 to 255) under which values sealed with `secret` name their key."""
    return 1 + derive(secret, b"key id v1")[0] % 255


class Keyring(Sealer):
    """Digests under the digest secret; seals under the first secret; opens under whichever
    of `secrets` the value names. Secrets whose ids collide are all tried. A `Sealer` to
    whatever uses one (the keys of the one secret are not used)."""

    __slots__ = ("_digests", "_sealer", "_openers", "_legacy")

    def __init__(self, secrets: Sequence[bytes], digest_secret: bytes) -> None:
        if not secrets:
            raise ValueError("at least one secret is needed")
        self._digests = Sealer(digest_secret)
        self._openers: dict[int, list[Sealer]] = {}
        for secret in secrets:
            ident = key_id(secret)
            self._openers.setdefault(ident, []).append(Sealer(secret, ident))
        self._sealer = self._openers[key_id(secrets[0])][0]
        self._legacy = [Sealer(secret, 0) for secret in secrets]

    def __repr__(self) -> str:
        return f"<Keyring keys={sum(map(len, self._openers.values()))}>"

    @property
    def key_ids(self) -> tuple[int, ...]:
        return tuple(self._openers)

    def digest(self, kind: bytes, text: str, size: int) -> str:
        return self._digests.digest(kind, text, size)

    def seal(self, name: str, generation: int, epoch: int, expires: float, jwt: str) -> bytes:
        return self._sealer.seal(name, generation, epoch, expires, jwt)

    def sealed_here(self, raw: bytes) -> bool:
        return self._sealer.sealed_here(raw)

    def opened(self, name: str, raw: bytes) -> Opened | None:
        if type(raw) is not bytes or len(raw) < 2:
            return None
        for sealer in self._legacy if raw[1] == 0 else self._openers.get(raw[1], []):
            known = sealer.opened(name, raw)
            if known is not None:
                return known
        return None

    def open(self, name: str, raw: bytes) -> Opened:
        """The token sealed in `raw` under any key held here; UnknownKey when the value names
        a key that is not, InvalidSeal when it does not open."""
        Sealer.generations(raw)  # length and version, before the key id is read
        ident = raw[1]
        candidates = self._legacy if ident == 0 else self._openers.get(ident)
        if not candidates:
            raise UnknownKey("sealed under a secret not held here")
        for sealer in candidates:
            try:
                return sealer.open(name, raw)
            except InvalidSeal:
                continue
        raise InvalidSeal("does not open")


def check_digests(command: Callable[..., Any], name: str, sealer: Sealer) -> None:
    """Refuse a Redis whose replicas name keys differently from this one (another digest
    secret): this replica's logouts would never reach their tokens. The fleet's mark, a keyed
    digest of a constant, lies at `name`; whichever replica connects first writes it.
    `command(*args)` runs one command on the connection being checked."""
    mark = sealer.digest(b"fleet", "digest check", 16)
    try:
        seen = command("GET", name)
    except Exception as exc:
        if type(exc).__name__ != "ResponseError":
            raise
        command("DEL", name)  # not a text value (WRONGTYPE): not one of ours, made anew
        seen = None
    if seen is None:
        command("SET", name, mark, "NX")
        seen = command("GET", name)
    if isinstance(seen, bytes) and seen.decode("ascii", "replace") != mark:
        raise SharedCacheError(
            "this replica's digest secret is not the one the other replicas name keys with "
            "(TREVIX_CACHE_DIGEST_SECRET_FILE, or the one cache secret when it is not set): "
            "its logouts would not reach them. Give it the fleet's digest secret; to change "
            f"the digest secret of the whole fleet, stop every replica and delete {name}"
        )


class RefusedSeals:
    """Told of each stored value that does not open: counted (`count`), measured, and logged
    once per kind (sealed under a secret not held, or failing authentication)."""

    def __init__(self, count: Callable[[], object]) -> None:
        self._count = count
        self._told: set[bool] = set()  # whether each kind of refusal was logged
        self.reset()

    def reset(self) -> None:
        """A fresh lock: also in a forked child, where another thread may have held it."""
        self._lock = threading.Lock()

    def __call__(self, exc: InvalidSeal) -> None:
        self._count()
        unknown = isinstance(exc, UnknownKey)
        metrics.refused_seal("unknown_key" if unknown else "invalid")
        with self._lock:
            first = unknown not in self._told
            self._told.add(unknown)
        if not first:
            return
        if unknown:
            log.warning(
                "shared token cache: a stored token was sealed under a secret this replica "
                "does not hold (removed from its list, or not yet added) and was not used"
            )
        else:
            log.warning(
                "shared token cache: a stored token failed authentication and was not used "
                "(copied to another key, altered, or written under another secret)"
            )
