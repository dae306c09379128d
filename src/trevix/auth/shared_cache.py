"""Session tokens shared by every replica of a server through Redis (or Valkey).

`SessionTokenCache(manager, shared=RedisTokens.from_url(url))` keeps the JWTs of many users
in Redis instead of in one process: one exchange per (session, system) across all replicas,
nothing usable at rest, logout that reaches every replica, and a fallback to exchanging in
this process while Redis cannot be reached.

What lies in Redis (`prefix` defaults to "trevix:"; S and A are keyed digests of the session
id and the system alias, under a key derived from the shared secret):

    {prefix}t:{S}:A                one JWT, AES-256-GCM sealed, expiring with the token
    {prefix}g:{S}                  the session's generation, raised by forget()
    {prefix}epoch                  the cache's generation, raised by clear()
    {prefix}l:{S}:A:G.E            the exchange lock of one (session, system) and generation
    channel {prefix}done           the name of each lock released, for the replicas waiting

A sealed value is `version | generation | epoch | nonce | AES-GCM(expiry | JWT)` with the
version, both generations and the value's own key name as associated data: a value copied to
another key, written under another secret, or written before a forget() or clear() never
opens there. Reading a token is one MGET (value, generation, epoch).
"""

from __future__ import annotations

import hmac
import logging
import math
import os
import secrets
import struct
import threading
import time
import weakref
from collections import OrderedDict
from datetime import datetime, timezone
from pathlib import Path
from typing import TYPE_CHECKING, Any

from trevix.auth._shared import raise_own
from trevix.auth.exceptions import AuthError, TokenFetchError

if TYPE_CHECKING:
    from trevix.auth.core.token_manager import TokenManager

__all__ = [
    "SECRET_ENV",
    "SECRET_FILE_ENV",
    "RedisTokens",
    "SharedCacheError",
    "load_secret",
]

log = logging.getLogger("trevix.auth.shared_cache")

SECRET_ENV = "TREVIX_CACHE_SECRET"
SECRET_FILE_ENV = "TREVIX_CACHE_SECRET_FILE"
MIN_SECRET_BYTES = 32

_VERSION = 1
_HEADER = struct.Struct(">BQQ")  # version, session generation, cache epoch
_NONCE = 12
_TAG = 16
_EXPIRY = struct.Struct(">d")
_SCHEMES = ("redis", "rediss", "unix")
_LATEST = datetime.max.replace(tzinfo=timezone.utc).timestamp()

# Waiting for another replica's exchange: woken at once by the lock's release on the pub/sub
# channel; besides, the state is read again after FIRST_PAUSE, doubling up to MAX_PAUSE (for a
# holder that died without releasing, and while the subscription is being re-made).
FIRST_PAUSE = 0.05
MAX_PAUSE = 1.0

# forget() calls made during an outage, replayed when Redis answers again; past this many the
# whole cache is cleared on return instead.
_MAX_PENDING_FORGETS = 100_000

_WRITE = """
if (redis.call('GET', KEYS[2]) or '0') ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
return 1
"""
_RELEASE = """
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  redis.call('PUBLISH', ARGV[2], KEYS[1])
  return 1
end
return 0
"""
_RENEW = """
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return 0
"""


class SharedCacheError(AuthError):
    """The shared token cache cannot start as configured (no secret, no client library, a URL
    it does not take)."""


def load_secret(secret: bytes | str | None = None) -> bytes:
    """The secret every replica shares: `secret` when given, else the contents of the file
    named by TREVIX_CACHE_SECRET_FILE, else TREVIX_CACHE_SECRET. Without one, refuses."""
    source = "the secret given"
    if secret is None:
        path = os.environ.get(SECRET_FILE_ENV)
        if path:
            source = SECRET_FILE_ENV
            try:
                secret = Path(path).read_bytes().strip()
            except OSError as exc:
                raise SharedCacheError(
                    f"cannot read the shared cache secret from {SECRET_FILE_ENV}: "
                    f"{exc.strerror or type(exc).__name__}"
                ) from None
        elif os.environ.get(SECRET_ENV):
            source = SECRET_ENV
            secret = os.environ[SECRET_ENV].strip()
        else:
            raise SharedCacheError(
                f"no shared cache secret: set {SECRET_FILE_ENV} to a file holding it, "
                f"or {SECRET_ENV}"
            )
    if isinstance(secret, str):
        secret = secret.encode("utf-8")
    if type(secret) is not bytes:
        raise TypeError(f"secret must be bytes or str, not {type(secret).__name__}")
    if len(secret) < MIN_SECRET_BYTES:
        raise SharedCacheError(
            f"the shared cache secret ({source}) is too short: at least {MIN_SECRET_BYTES} "
            f"bytes, e.g. the output of `openssl rand -hex 32`"
        )
    return secret


def _redis_module() -> Any:
    try:
        import redis
        import redis.backoff
        import redis.retry
    except ImportError:
        raise SharedCacheError(
            "the shared cache needs the redis extra: pip install '.[redis]' in a checkout of trevix-auth"
        ) from None
    return redis


def _aead_class() -> Any:
    try:
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    except ImportError:
        raise SharedCacheError(
            "the shared cache needs the redis extra: pip install '.[redis]' in a checkout of trevix-auth"
        ) from None
    return AESGCM


def _derive(secret: bytes, purpose: bytes) -> bytes:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    return HKDF(
        algorithm=hashes.SHA256(), length=32, salt=b"trevix session cache", info=purpose
    ).derive(secret)


def _threshold(manager: object) -> float:
    """REFRESH_THRESHOLD of the manager's module: how long before its end a token leaves state
    "valid", which is when its entry may leave Redis."""
    from trevix.auth.session_cache import _token_module

    value = getattr(_token_module(manager), "REFRESH_THRESHOLD", 300)
    return float(value) if type(value) in (int, float) else 300.0


def _valid(manager: Any, expires: float) -> bool:
    """The manager's own rule: token state "valid" for a token whose lifetime ends at
    `expires` (epoch seconds)."""
    try:
        expires_at = datetime.fromtimestamp(expires, timezone.utc).isoformat()
    except (OverflowError, OSError, ValueError):
        return False
    return bool(manager.token_status({"jwt": "", "expires_at": expires_at}) == "valid")


class _Flight:
    """One lookup-or-exchange in progress in this process; the threads that asked for the
    same key wait for it."""

    __slots__ = ("done", "jwt", "error", "keep")

    def __init__(self) -> None:
        self.done = threading.Event()
        self.jwt: str | None = None
        self.error: BaseException | None = None
        self.keep = True  # cleared by forget() and clear(): not kept in the outage copies


_Key = tuple[str, str]

_live: weakref.WeakSet[RedisTokens] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for tokens in list(_live):
        tokens._reset_after_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class RedisTokens:
    """The shared backend of a `SessionTokenCache`: create it with `from_url`, hand it to one
    cache as `shared=`, and `close()` it when the server stops.

    Bounds (seconds): every Redis command gives up after `timeout`; a caller that waits for
    another replica's exchange waits at most `wait_timeout`, then gets a TokenFetchError; a
    lock whose holder died frees itself after `lock_ttl` (a living holder renews it every
    `lock_ttl / 3`). After a failed command Redis is left alone for `retry_interval`: meanwhile
    tokens are exchanged in this process (one exchange per key at a time) and kept here for at
    most `outage_ttl`; all of them are dropped once Redis answers again.

    `stats` counts what this process did: hits, exchanges, stored tokens refused (copied,
    altered, or sealed under another secret) and exchanges made without Redis.
    """

    def __init__(
        self,
        client: Any,
        *,
        secret: bytes | str | None = None,
        prefix: str = "trevix:",
        lock_ttl: float = 15.0,
        wait_timeout: float = 30.0,
        retry_interval: float = 2.0,
        outage_ttl: float = 60.0,
        generation_ttl: float = 7 * 86400,
    ) -> None:
        secret = load_secret(secret)
        aead = _aead_class()
        redis = _redis_module()
        for name, value in (
            ("lock_ttl", lock_ttl),
            ("wait_timeout", wait_timeout),
            ("retry_interval", retry_interval),
            ("outage_ttl", outage_ttl),
            ("generation_ttl", generation_ttl),
        ):
            if type(value) not in (int, float) or not 0 < value < math.inf:
                raise ValueError(f"{name} must be a positive number of seconds")
        if type(prefix) is not str or not prefix or "{" in prefix or "}" in prefix:
            raise ValueError("prefix must be a non-empty text without braces")
        self._client = client
        self._errors = (redis.RedisError, OSError)
        self._prefix = prefix
        self._channel = f"{prefix}done"
        self._epoch_key = f"{prefix}epoch"
        self._mac_key = _derive(secret, b"session digests v1")
        self._aead = aead(_derive(secret, b"token sealing v1"))
        del secret
        self._lock_ttl = float(lock_ttl)
        self._wait_timeout = float(wait_timeout)
        self._retry_interval = float(retry_interval)
        self._outage_ttl = float(outage_ttl)
        self._generation_ttl = float(generation_ttl)
        self._write = client.register_script(_WRITE)
        self._release = client.register_script(_RELEASE)
        self._renew = client.register_script(_RENEW)
        self._manager: Any = None
        self._max_entries = 10_000
        self._reset_state()
        self.stats = {"hits": 0, "exchanges": 0, "refused": 0, "fallbacks": 0}
        _live.add(self)

    @classmethod
    def from_url(
        cls,
        url: str,
        *,
        secret: bytes | str | None = None,
        timeout: float = 1.0,
        prefix: str = "trevix:",
        lock_ttl: float = 15.0,
        wait_timeout: float = 30.0,
        retry_interval: float = 2.0,
        outage_ttl: float = 60.0,
        **client_options: Any,
    ) -> RedisTokens:
        """A backend on the Redis (or Valkey) server at `url`: `redis://[user:password@]host:port/db`,
        `rediss://…` for TLS, or `unix:///path/to/socket`. `client_options` go to
        `redis.Redis` (e.g. `ssl_ca_certs=` for a private CA). The secret is read first: without
        one nothing is started."""
        secret = load_secret(secret)
        redis = _redis_module()
        if type(url) is not str:
            raise TypeError(f"url must be str, not {type(url).__name__}")
        # The text before "://": urlsplit reads "host:port" as a scheme on some releases.
        scheme, sep, _ = url.partition("://")
        scheme = scheme.lower() if sep else ""
        if scheme not in _SCHEMES:
            # The URL itself is not shown: it may hold a password.
            got = f"not {scheme}://" if scheme else "and this one has no scheme (redis://HOST:PORT)"
            raise SharedCacheError(
                f"the shared cache URL must start with redis://, rediss:// or unix://, {got}"
            )
        if type(timeout) not in (int, float) or not 0 < timeout < math.inf:
            raise ValueError("timeout must be a positive number of seconds")
        options = {
            "socket_timeout": timeout,
            "socket_connect_timeout": timeout,
            # One attempt per command: the bound of a call is ours, not the client's retries.
            "retry": redis.retry.Retry(redis.backoff.NoBackoff(), 0),
            "retry_on_timeout": False,
            "health_check_interval": 0,
        }
        options.update(client_options)
        client = redis.Redis.from_url(url, **options)
        return cls(
            client,
            secret=secret,
            prefix=prefix,
            lock_ttl=lock_ttl,
            wait_timeout=wait_timeout,
            retry_interval=retry_interval,
            outage_ttl=outage_ttl,
        )

    def __repr__(self) -> str:
        state = "down" if self._outage else "up"
        return f"<RedisTokens prefix={self._prefix!r} redis={state}>"

    def _reset_state(self) -> None:
        self._lock = threading.Lock()
        self._flights: dict[_Key, _Flight] = {}
        # Copies kept while Redis is down: key -> (jwt, keep until, epoch seconds).
        self._local: OrderedDict[_Key, tuple[str, float]] = OrderedDict()
        self._outage = False
        self._retry_at = 0.0
        self._probing = False
        self._pending_forgets: set[str] = set()
        self._pending_clear = False
        self._held: dict[str, str] = {}  # locks this process holds: name -> owner token
        self._waiting: dict[str, list[threading.Event]] = {}
        self._subscribed = False
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._closed = False

    def _reset_after_fork(self) -> None:
        # The threads and the locks this process held stay with the parent.
        self._reset_state()

    def _attach(self, manager: TokenManager, max_entries: int) -> None:
        with self._lock:
            if self._manager is not None and self._manager is not manager:
                raise ValueError("this RedisTokens already serves another SessionTokenCache")
            self._manager = manager
            self._max_entries = max_entries

    def close(self) -> None:
        """End the threads of this backend and its connections."""
        with self._lock:
            self._closed = True
            threads, self._threads = self._threads, []
        self._stop.set()
        for thread in threads:
            thread.join(self._retry_interval + 5)
        try:
            self._client.close()
        except self._errors:
            pass

    def __enter__(self) -> RedisTokens:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # names and sealing ---------------------------------------------------------------------

    def _digest(self, kind: bytes, text: str, size: int) -> str:
        data = kind + b"\0" + text.encode("utf-8", "surrogatepass")
        return hmac.digest(self._mac_key, data, "sha256")[:size].hex()

    def _key(self, session_id: str, alias: str) -> _Key:
        return self._digest(b"session", session_id, 20), self._digest(b"alias", alias, 10)

    def _value_key(self, key: _Key) -> str:
        return f"{self._prefix}t:{{{key[0]}}}:{key[1]}"

    def _generation_key(self, session: str) -> str:
        return f"{self._prefix}g:{{{session}}}"

    def _seal(self, name: str, generation: int, epoch: int, jwt: str, expires: float) -> bytes:
        header = _HEADER.pack(_VERSION, generation, epoch)
        nonce = os.urandom(_NONCE)
        plain = _EXPIRY.pack(expires) + jwt.encode("utf-8", "surrogatepass")
        sealed: bytes = self._aead.encrypt(nonce, plain, header + name.encode())
        return header + nonce + sealed

    def _open(self, name: str, raw: bytes | None, generation: int, epoch: int) -> str | None:
        """The JWT sealed in `raw` while it is valid, else None."""
        if raw is None:
            return None
        if len(raw) < _HEADER.size + _NONCE + _TAG + _EXPIRY.size or raw[0] != _VERSION:
            self._refused()
            return None
        header = raw[: _HEADER.size]
        if _HEADER.unpack(header)[1:] != (generation, epoch):
            return None  # written before a forget() or clear(): dead
        nonce = raw[_HEADER.size : _HEADER.size + _NONCE]
        try:
            plain: bytes = self._aead.decrypt(
                nonce, raw[_HEADER.size + _NONCE :], header + name.encode()
            )
        except Exception:  # InvalidTag: copied, altered, or sealed under another secret
            self._refused()
            return None
        (expires,) = _EXPIRY.unpack_from(plain)
        if not _valid(self._manager, expires):
            return None
        return plain[_EXPIRY.size :].decode("utf-8", "surrogatepass")

    def _refused(self) -> None:
        with self._lock:
            self.stats["refused"] += 1
            first = self.stats["refused"] == 1
        if first:
            log.warning(
                "shared token cache: a stored token failed authentication and was not used "
                "(copied to another key, altered, or written under another secret)"
            )

    def _lifetime(self, jwt: str) -> float | None:
        """Epoch seconds at which `jwt`'s lifetime ends: its `exp`, capped at MAX_JWT_TTL from
        now like every stored token; None when it is not to be kept (no usable `exp`, or not
        valid by the manager's rule)."""
        from trevix.auth.session_cache import _token_module, jwt_expiry

        exp = jwt_expiry(jwt)
        cap: Any = getattr(_token_module(self._manager), "MAX_JWT_TTL", None)
        if exp is None or type(cap) not in (int, float):
            return None
        try:
            expires = min(exp, time.time() + cap, _LATEST)
        except OverflowError:
            expires = min(exp, _LATEST)
        return expires if _valid(self._manager, expires) else None

    # outage ----------------------------------------------------------------------------------

    def _went_down(self, exc: BaseException) -> None:
        with self._lock:
            self._retry_at = time.monotonic() + self._retry_interval
            first = not self._outage
            self._outage = True
        if first:
            log.warning(
                "shared token cache: Redis unavailable (%s); exchanging tokens in this process "
                "until it answers again",
                type(exc).__name__,
            )

    def _down(self) -> bool:
        """Whether Redis is to be left alone now; past the retry time one caller probes it
        (replaying the forget() and clear() calls it missed) while the others carry on
        without it."""
        with self._lock:
            if not self._outage:
                return False
            if self._probing or time.monotonic() < self._retry_at:
                return True
            self._probing = True
            forgets = list(self._pending_forgets)
            clear = self._pending_clear
        try:
            if clear:
                self._client.incr(self._epoch_key)
            else:
                self._client.ping()
            for session in forgets:
                self._raise_generation(session)
        except self._errors as exc:
            with self._lock:
                self._probing = False
            self._went_down(exc)
            return True
        with self._lock:
            self._probing = False
            self._outage = False
            self._pending_forgets.difference_update(forgets)
            if clear:
                self._pending_clear = False
            self._local.clear()
        log.warning("shared token cache: Redis answers again; tokens are shared once more")
        return False

    def _local_lookup(self, key: _Key) -> str | None:
        with self._lock:
            item = self._local.get(key)
            if item is None:
                return None
            if item[1] <= time.time():
                del self._local[key]
                return None
            self._local.move_to_end(key)
            return item[0]

    def _keep_locally(self, key: _Key, flight: _Flight, jwt: str) -> None:
        expires = self._lifetime(jwt)
        if expires is None:
            return
        keep_until = min(expires - _threshold(self._manager), time.time() + self._outage_ttl)
        with self._lock:
            if not flight.keep or not self._outage:
                return
            self._local[key] = (jwt, keep_until)
            self._local.move_to_end(key)
            while len(self._local) > self._max_entries:
                self._local.popitem(last=False)

    # reading ---------------------------------------------------------------------------------

    def _read(self, key: _Key) -> tuple[str | None, int, int]:
        """(the valid JWT stored for `key` or None, the session's generation, the epoch): one
        round trip."""
        name = self._value_key(key)
        raw, generation, epoch = self._client.mget(
            name, self._generation_key(key[0]), self._epoch_key
        )
        gen, ep = int(generation or 0), int(epoch or 0)
        return self._open(name, raw, gen, ep), gen, ep

    def cached(self, session_id: str, alias: str) -> str | None:
        """The stored JWT while valid, else None; never exchanges, never waits for one."""
        return self._cached(self._key(session_id, alias))

    def _cached(self, key: _Key) -> str | None:
        if self._down():
            return self._local_lookup(key)
        try:
            return self._read(key)[0]
        except self._errors as exc:
            self._went_down(exc)
            return self._local_lookup(key)

    def __len__(self) -> int:
        """Tokens this process holds itself (copies made while Redis was down)."""
        return len(self._local)

    # the exchange ----------------------------------------------------------------------------

    def get_token(self, session_id: str, alias: str) -> str:
        """The stored JWT while valid, else the one exchange made for it across replicas."""
        key = self._key(session_id, alias)
        while True:
            jwt = self._cached(key)
            if jwt is not None:
                with self._lock:
                    self.stats["hits"] += 1
                return jwt
            with self._lock:
                flight = self._flights.get(key)
                leading = flight is None
                if flight is None:
                    flight = self._flights[key] = _Flight()
            if not leading:
                flight.done.wait()
                if flight.error is not None and not isinstance(flight.error, Exception):
                    continue  # the leader alone was interrupted: lead a new one
                if flight.error is not None:
                    raise_own(flight.error)
                return flight.jwt  # type: ignore[return-value]
            try:
                jwt = self._fetch(session_id, alias, key, flight)
            except BaseException as exc:
                flight.error = exc
                self._land(key, flight)
                raise
            flight.jwt = jwt
            self._land(key, flight)
            return jwt

    def _land(self, key: _Key, flight: _Flight) -> None:
        with self._lock:
            if self._flights.get(key) is flight:
                del self._flights[key]
        flight.done.set()

    def _exchange(self, session_id: str, alias: str) -> str:
        jwt: str = self._manager.get_token_by_session(session_id, alias)
        with self._lock:
            self.stats["exchanges"] += 1
        return jwt

    def _fetch(self, session_id: str, alias: str, key: _Key, flight: _Flight) -> str:
        if not self._down():
            try:
                return self._fetch_shared(session_id, alias, key)
            except _RedisFailed as failed:
                self._went_down(failed.cause)
        with self._lock:
            self.stats["fallbacks"] += 1
        jwt = self._exchange(session_id, alias)
        self._keep_locally(key, flight, jwt)
        return jwt

    def _fetch_shared(self, session_id: str, alias: str, key: _Key) -> str:
        """The token through Redis: read, else take the exchange lock and exchange, else wait
        for the replica that holds it. Raises _RedisFailed when Redis fails before an exchange
        was made."""
        deadline = time.monotonic() + self._wait_timeout
        pause = FIRST_PAUSE
        self._start_threads()
        while True:
            try:
                jwt, generation, epoch = self._read(key)
                if jwt is not None:
                    return jwt
                lock = f"{self._prefix}l:{{{key[0]}}}:{key[1]}:{generation}.{epoch}"
                owner = secrets.token_hex(16)
                # Watched before the attempt: a release between the two still wakes us.
                event = self._watch(lock)
                try:
                    taken = self._client.set(lock, owner, nx=True, px=self._ms(self._lock_ttl))
                except BaseException:
                    self._unwatch(lock, event)
                    raise
            except self._errors as exc:
                raise _RedisFailed(exc) from None
            if taken:
                self._unwatch(lock, event)
                return self._lead(session_id, alias, key, lock, owner, generation, epoch)
            try:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TokenFetchError(
                        f"no token for {alias}: the exchange that another replica holds "
                        f"did not finish within {self._wait_timeout:g} s"
                    )
                event.wait(min(pause, left))
                pause = min(pause * 2, MAX_PAUSE)
            finally:
                self._unwatch(lock, event)

    def _lead(
        self,
        session_id: str,
        alias: str,
        key: _Key,
        lock: str,
        owner: str,
        generation: int,
        epoch: int,
    ) -> str:
        """Exchange under the lock just taken and store the result; the lock is released (and
        the waiters woken) whatever happens."""
        with self._lock:
            self._held[lock] = owner
        answering = True  # whether Redis answered this exchange's every command
        try:
            # A replica may have stored the token between our read and our lock.
            try:
                jwt = self._read(key)[0]
            except self._errors as exc:
                answering = False
                raise _RedisFailed(exc) from None
            if jwt is not None:
                return jwt
            started = time.monotonic()
            jwt = self._exchange(session_id, alias)
            answering = self._store(key, jwt, generation, epoch, started)
            return jwt
        finally:
            with self._lock:
                self._held.pop(lock, None)
            if answering:  # else the lock frees itself after lock_ttl: no second time-out
                try:
                    self._release(keys=[lock], args=[owner, self._channel])
                except self._errors as exc:
                    self._went_down(exc)

    def _store(self, key: _Key, jwt: str, generation: int, epoch: int, started: float) -> bool:
        """Write the token sealed under the generations read before the exchange: one written
        after a forget() or clear() is refused here (the session's generation, checked in the
        script) or dead on every read (the epoch). False when Redis failed."""
        expires = self._lifetime(jwt)
        if expires is None:
            return True
        if time.monotonic() - started > self._generation_ttl / 2:
            return True  # a forget() made meanwhile may no longer be on record
        threshold = _threshold(self._manager)
        name = self._value_key(key)
        try:
            sealed = self._seal(name, generation, epoch, jwt, expires)
            ttl = self._ms(expires - threshold - time.time())
            if ttl > 0:
                self._write(
                    keys=[name, self._generation_key(key[0])],
                    args=[sealed, str(generation), ttl],
                )
        except self._errors as exc:
            self._went_down(exc)
            return False
        return True

    @staticmethod
    def _ms(seconds: float) -> int:
        return max(1, int(seconds * 1000))

    # waking and renewing ---------------------------------------------------------------------

    def _watch(self, lock: str) -> threading.Event:
        event = threading.Event()
        with self._lock:
            self._waiting.setdefault(lock, []).append(event)
        return event

    def _unwatch(self, lock: str, event: threading.Event) -> None:
        with self._lock:
            events = self._waiting.get(lock)
            if events is not None:
                events.remove(event)
                if not events:
                    del self._waiting[lock]

    def _start_threads(self) -> None:
        if self._threads:
            return
        with self._lock:
            if self._threads or self._closed:
                return
            self._threads = [
                threading.Thread(target=self._listen, name="trevix-cache-wake", daemon=True),
                threading.Thread(target=self._renew_held, name="trevix-cache-renew", daemon=True),
            ]
            threads = list(self._threads)
        for thread in threads:
            thread.start()

    def _listen(self) -> None:
        """Wake the waiters of each lock released anywhere (one subscription per process)."""
        while not self._stop.is_set():
            pubsub = None
            try:
                pubsub = self._client.pubsub(ignore_subscribe_messages=True)
                pubsub.subscribe(self._channel)
                self._subscribed = True
                while not self._stop.is_set():
                    message = pubsub.get_message(timeout=0.5)
                    if message is not None and message.get("type") == "message":
                        self._wake(message["data"])
            except self._errors:
                self._subscribed = False
                self._stop.wait(self._retry_interval)
            finally:
                self._subscribed = False
                if pubsub is not None:
                    try:
                        pubsub.close()
                    except self._errors:
                        pass

    def _wake(self, data: Any) -> None:
        name = data.decode("utf-8", "replace") if isinstance(data, bytes) else str(data)
        with self._lock:
            events = list(self._waiting.get(name, ()))
        for event in events:
            event.set()

    def _renew_held(self) -> None:
        """Keep the locks of this process's exchanges alive while they run."""
        while not self._stop.wait(self._lock_ttl / 3):
            with self._lock:
                held = list(self._held.items())
            for lock, owner in held:
                try:
                    self._renew(keys=[lock], args=[owner, self._ms(self._lock_ttl)])
                except self._errors:
                    break  # lost or unreachable: at most one more exchange elsewhere

    # logout ----------------------------------------------------------------------------------

    def _raise_generation(self, session: str) -> None:
        name = self._generation_key(session)
        with self._client.pipeline(transaction=True) as pipe:
            pipe.incr(name)
            pipe.pexpire(name, self._ms(self._generation_ttl))
            pipe.execute()

    def forget(self, session_id: str) -> None:
        """Drop every token of one session on every replica, also one being fetched now: a
        call that starts after this returns exchanges anew."""
        session = self._key(session_id, "")[0]
        with self._lock:
            for key in [k for k in self._local if k[0] == session]:
                del self._local[key]
            for key in [k for k in self._flights if k[0] == session]:
                self._flights.pop(key).keep = False
        if not self._down():
            try:
                self._raise_generation(session)
                return
            except self._errors as exc:
                self._went_down(exc)
        with self._lock:  # replayed before Redis is used again
            if len(self._pending_forgets) < _MAX_PENDING_FORGETS:
                self._pending_forgets.add(session)
            else:
                self._pending_forgets.clear()
                self._pending_clear = True

    def clear(self) -> None:
        """Drop every token on every replica, also those being fetched now."""
        with self._lock:
            self._local.clear()
            for flight in self._flights.values():
                flight.keep = False
            self._flights.clear()
        if not self._down():
            try:
                self._client.incr(self._epoch_key)
                return
            except self._errors as exc:
                self._went_down(exc)
        with self._lock:
            self._pending_forgets.clear()
            self._pending_clear = True


class _RedisFailed(Exception):
    def __init__(self, cause: BaseException) -> None:
        super().__init__(type(cause).__name__)
        self.cause = cause
