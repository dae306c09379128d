"""What keeps a stored token unreadable and unforgeable at rest: keys derived from the shared
secret, keyed digests for names, and the sealed form of a value.

A sealed value is

    version | key id | generation | epoch | nonce | AES-256-GCM(expiry | JWT)

with everything before the nonce and the value's own key name as associated data: a value
copied to another key, altered, or written under another secret never opens. The key id says
which key sealed the value (0 before keys had ids); a reader that keeps several keys picks the
one named, and the first key seals (see `rotation`).
"""

from __future__ import annotations

import hmac
import os
import struct
from typing import Any, NamedTuple

__all__ = ["InvalidSeal", "Opened", "Sealer", "derive"]

_VERSION = 2
_HEADER = struct.Struct(">BBQQ")  # version, key id, session generation, cache epoch
_NONCE = 12
_TAG = 16
_EXPIRY = struct.Struct(">d")
_GENERATIONS = 1 << 64  # generations and epochs that fit the header
_OPENED = 4096  # values remembered as opened


class InvalidSeal(Exception):
    """A stored value that is not a token sealed here for this key name, whatever the reason
    (too short, another version or key, altered, copied, another secret)."""


class Opened(NamedTuple):
    generation: int
    epoch: int
    expires: float
    jwt: str


def _crypto() -> tuple[Any, Any, Any]:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    return hashes, AESGCM, HKDF


def derive(secret: bytes, purpose: bytes) -> bytes:
    """A 32-byte key for one purpose, derived from the shared secret (HKDF-SHA256)."""
    hashes, _, hkdf = _crypto()
    return bytes(
        hkdf(
            algorithm=hashes.SHA256(), length=32, salt=b"trevix session cache", info=purpose
        ).derive(secret)
    )


class Sealer:
    """Digests and seals under the keys of one secret."""

    __slots__ = ("_mac", "_kinds", "_aead", "_key_id", "_opened")

    def __init__(self, secret: bytes, key_id: int = 0) -> None:
        _, aesgcm, _ = _crypto()
        # The HMAC's keyed state made once; each digest continues a copy of it (the
        # library's own object under the hmac wrapper where it has one: no Python frames).
        mac = hmac.new(derive(secret, b"session digests v1"), digestmod="sha256")
        self._mac = getattr(mac, "_hmac", None) or mac
        self._kinds: dict[bytes, Any] = {}  # kind -> the state that has read `kind + NUL`
        self._aead = aesgcm(derive(secret, b"token sealing v2"))
        self._key_id = key_id
        # key name -> (the sealed value last opened there, what it opened to): the same bytes
        # read again under the same name open to the same token, without the cipher (and
        # compared, not hashed: a name's hash is kept by the string, a value's would not be).
        self._opened: dict[str, tuple[bytes, Opened]] = {}

    def __repr__(self) -> str:
        return f"<Sealer key_id={self._key_id}>"

    def digest(self, kind: bytes, text: str, size: int) -> str:
        """A keyed digest of `text` in hex, `size` bytes long; `kind` keeps the digests of
        different things apart."""
        start = self._kinds.get(kind)
        if start is None:
            start = self._kinds[kind] = self._mac.copy()
            start.update(kind + b"\0")
        mac = start.copy()
        mac.update(text.encode("utf-8", "surrogatepass"))
        digest: bytes = mac.digest()
        return digest[:size].hex()

    def seal(self, name: str, generation: int, epoch: int, expires: float, jwt: str) -> bytes:
        header = _HEADER.pack(_VERSION, self._key_id, generation, epoch)
        nonce = os.urandom(_NONCE)
        plain = _EXPIRY.pack(expires) + jwt.encode("utf-8", "surrogatepass")
        sealed: bytes = self._aead.encrypt(nonce, plain, header + name.encode())
        return header + nonce + sealed

    @staticmethod
    def generations(raw: bytes) -> tuple[int, int]:
        """The (generation, epoch) a value says it was sealed under, before opening it: a value
        of older generations is dead without the cost of opening it."""
        if type(raw) is not bytes or len(raw) < _HEADER.size + _NONCE + _TAG + _EXPIRY.size:
            raise InvalidSeal("too short")
        version, _, generation, epoch = _HEADER.unpack_from(raw)
        if version != _VERSION:
            raise InvalidSeal("another version")
        return generation, epoch

    def opened(self, name: str, raw: bytes) -> Opened | None:
        """What `raw` opened to under `name` when it was the last value opened there lately,
        else None."""
        known = self._opened.get(name)
        if known is not None and known[0] == raw:
            return known[1]
        return None

    def open(self, name: str, raw: bytes) -> Opened:
        """The token sealed in `raw` under the key name `name`; InvalidSeal otherwise."""
        known = self.opened(name, raw)
        if known is not None:
            return known
        generation, epoch = self.generations(raw)
        if raw[1] != self._key_id:
            raise InvalidSeal("another key")
        header = raw[: _HEADER.size]
        nonce = raw[_HEADER.size : _HEADER.size + _NONCE]
        try:
            plain: bytes = self._aead.decrypt(
                nonce, raw[_HEADER.size + _NONCE :], header + name.encode()
            )
            (expires,) = _EXPIRY.unpack_from(plain)
            jwt = plain[_EXPIRY.size :].decode("utf-8", "surrogatepass")
        except Exception:  # InvalidTag, or a plain text not of our making
            raise InvalidSeal("does not open") from None
        opened = Opened(generation, epoch, expires, jwt)
        if len(self._opened) >= _OPENED:
            self._opened.clear()
        self._opened[name] = (raw, opened)
        return opened

    def sealed_here(self, raw: bytes) -> bool:
        """Whether `raw` (opened already) was sealed under the key this sealer seals with."""
        return raw[1] == self._key_id

    @staticmethod
    def fits(number: int) -> bool:
        """Whether a generation or epoch fits the header of a sealed value."""
        return 0 <= number < _GENERATIONS
