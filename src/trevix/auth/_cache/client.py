"""The Redis client of a shared cache: made from a URL with one attempt per command, the
caller's `timeout` on every command as a whole, and a check of every connection it opens."""

from __future__ import annotations

import inspect
import math
import threading
import time
from collections.abc import Callable
from typing import Any

from trevix.auth.exceptions import SharedCacheError

__all__ = [
    "FAULTS",
    "SCHEMES",
    "bind",
    "bounded_class",
    "connect",
    "direct",
    "pack",
    "redis_module",
]

SCHEMES = ("redis", "rediss", "unix")


def redis_module() -> Any:
    """redis-py, once the extra that brings it (and the cipher) is known to be installed."""
    try:
        import cryptography  # noqa: F401 - the seal's library, refused here rather than later
        import redis
        import redis.backoff
        import redis.retry
    except ImportError:
        raise SharedCacheError(
            "the shared cache needs the redis extra: pip install '.[redis]' in a checkout of trevix-auth"
        ) from None
    return redis


def connect(url: object, timeout: object, options: dict[str, Any]) -> Any:
    """A client of the server at `url` (`redis://`, `rediss://` or `unix://`); `options` go to
    `redis.Redis` and win over ours. With `cluster=True` among them: a client of the Redis
    Cluster that the node at `url` belongs to (`redis.cluster.RedisCluster`)."""
    redis = redis_module()
    cluster = options.pop("cluster", False)
    if type(cluster) is not bool:
        raise TypeError("cluster must be True or False")
    if type(url) is not str:
        raise TypeError(f"url must be str, not {type(url).__name__}")
    # The text before "://": urlsplit reads "host:port" as a scheme on some releases.
    scheme, sep, _ = url.partition("://")
    scheme = scheme.lower() if sep else ""
    if scheme not in SCHEMES:
        # The URL itself is not shown: it may hold a password.
        got = f"not {scheme}://" if scheme else "and this one has no scheme (redis://HOST:PORT)"
        raise SharedCacheError(
            f"the shared cache URL must start with redis://, rediss:// or unix://, {got}"
        )
    if type(timeout) not in (int, float) or not 0 < timeout < math.inf:  # type: ignore[operator]
        raise ValueError("timeout must be a positive number of seconds")
    settings = {
        "socket_timeout": timeout,
        "socket_connect_timeout": timeout,
        # One attempt per command: the bound of a call is ours, not the client's retries.
        "retry": redis.retry.Retry(redis.backoff.NoBackoff(), 0),
        "retry_on_timeout": False,
        "health_check_interval": 0,
    }
    settings.update(options)
    if cluster:
        if scheme == "unix":
            raise SharedCacheError("a Redis Cluster is reached over TCP: redis:// or rediss://")
        from trevix.auth._cache.cluster import connect_cluster

        return connect_cluster(url, settings)
    return redis.Redis.from_url(url, **settings)


# Every Exception out of the client library is a fault of Redis for us (a server that is no
# Redis can make the library itself fail, e.g. with AttributeError): never the caller's.
FAULTS: tuple[type[BaseException], ...] = (Exception,)


class _DeadlineSocket:
    """A connection's socket whose reads of one command's reply stop at the command's
    deadline, not only at the timeout of each read: a server that answers a byte at a time
    cannot hold a caller longer than 1.5 x `timeout`. Polling reads (a timeout other than the
    connection's own, such as a subscriber's) are left alone."""

    __slots__ = ("_sock", "_normal", "_current", "deadline", "subscriber")

    def __init__(self, sock: Any, normal: float | None) -> None:
        self._sock = sock
        self._normal = normal
        self._current = normal
        self.deadline: float | None = None
        # A subscriber's messages come whenever they come: no deadline (until a new socket).
        self.subscriber = False

    def settimeout(self, timeout: float | None) -> None:
        self._current = timeout
        self._sock.settimeout(timeout)

    def recv(self, size: int, *flags: int) -> bytes:
        deadline = self.deadline
        if deadline is None or self._current != self._normal:
            return bytes(self._sock.recv(size, *flags))
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("timed out")
        if self._normal is not None and left >= self._normal / 2:
            # Near enough: the read's own timeout ends it at most half a timeout late, and
            # the common reply is spared two system calls.
            return bytes(self._sock.recv(size, *flags))
        self._sock.settimeout(left)
        try:
            return bytes(self._sock.recv(size, *flags))
        finally:
            self._sock.settimeout(self._current)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._sock, name)


_BOUNDED: dict[type, type] = {}


def bounded_class(cls: type) -> type:
    """`cls` (a redis-py connection class) with a deadline on each command as a whole."""
    if getattr(cls, "_trevix_bounded", False):
        return cls
    made = _BOUNDED.get(cls)
    if made is None:

        def _connect(self: Any) -> Any:
            sock = super(made, self)._connect()  # type: ignore[arg-type]
            return _DeadlineSocket(sock, self.socket_timeout)

        def send_command(self: Any, *args: Any, **kwargs: Any) -> None:
            sock = self._sock
            name = args[0] if args else b""
            name = name.decode("ascii", "replace") if isinstance(name, bytes) else str(name)
            if isinstance(sock, _DeadlineSocket) and name.upper().endswith("SUBSCRIBE"):
                sock.subscriber = True
                sock.deadline = None
            super(made, self).send_command(*args, **kwargs)  # type: ignore[arg-type]

        def send_packed_command(self: Any, command: Any, check_health: bool = True) -> None:
            handover = self._trevix_handover
            if handover is not None and self._trevix_checked != handover.count:
                # The server refused a write on another connection since this one was checked:
                # made again (and checked) before it carries a command.
                self.disconnect()
            recheck = self._trevix_recheck
            if recheck is not None and recheck():
                # Its check was put off when it was made: made again, and checked, now.
                self._trevix_recheck = None
                self.disconnect()
            sock = self._sock
            if isinstance(sock, _DeadlineSocket) and not sock.subscriber and self.socket_timeout:
                sock.deadline = time.monotonic() + self.socket_timeout
            super(made, self).send_packed_command(command, check_health)  # type: ignore[arg-type]

        def read_response(self: Any, *args: Any, **kwargs: Any) -> Any:
            try:
                return super(made, self).read_response(*args, **kwargs)  # type: ignore[arg-type]
            except _read_only_error():
                handover = self._trevix_handover
                if handover is not None:
                    handover.refused()
                raise

        made = type(
            cls.__name__,
            (cls,),
            {
                "_trevix_bounded": True,
                "_trevix_handover": None,  # set by bind()
                "_trevix_checked": 0,
                # Set on a connection whose check was put off: true once it may be checked.
                "_trevix_recheck": None,
                # The read without the check for refused writes, for replies that cannot be one.
                "_trevix_plain_read": cls.read_response,  # type: ignore[attr-defined]
                "_connect": _connect,
                "send_command": send_command,
                "send_packed_command": send_packed_command,
                "read_response": read_response,
                "__module__": __name__,
            },
        )
        _BOUNDED[cls] = made
    return made


def _read_only_error() -> type[BaseException]:
    from redis.exceptions import ReadOnlyError

    return ReadOnlyError


class _Handover:
    """The refusals of writes (READONLY) that the server of one pool has given. A server that
    refuses writes is a replica now; when it takes writes again it may hold a history other
    than the one its connections were checked against (a failover and back, the writes it had
    taken before lost with the other's copy). So each refusal marks every connection of the
    pool checked before it, and a marked connection is made, and checked, again before it
    carries its next command (by the thread that holds it: none is closed under another)."""

    __slots__ = ("count", "_lock")

    def __init__(self) -> None:
        self.count = 0
        self._lock = threading.Lock()

    def refused(self) -> None:
        with self._lock:
            self.count += 1


def bind(client: Any, hook: Callable[[Any], None]) -> None:
    """Make every connection of `client` bounded as a whole per command and checked by
    `hook(connection)` once its handshake is done; connections already open are made again,
    and so is every connection checked before the server refused a write."""
    pool = client.connection_pool
    kwargs = pool.connection_kwargs
    previous = kwargs.get("redis_connect_func")
    handover = _Handover()

    def on_connect(connection: Any) -> None:
        connection._trevix_handover = handover
        connection._trevix_checked = handover.count
        if previous is None:
            connection.on_connect()
        else:
            previous(connection)
        hook(connection)

    kwargs["redis_connect_func"] = on_connect
    pool.connection_class = bounded_class(pool.connection_class)
    pool.disconnect()


def pack(*words: str) -> list[bytes]:
    """A command of text words in the protocol's request form (an array of bulk strings), as
    a connection's `send_packed_command` takes it."""
    parts = [b"*%d\r\n" % len(words)]
    for word in words:
        data = word.encode()
        parts.append(b"$%d\r\n%s\r\n" % (len(data), data))
    return [b"".join(parts)]


def direct(client: Any) -> Callable[[list[bytes]], Any] | None:
    """`run(packed)`: the reply to one packed command, sent on a connection of `client`'s pool
    as the client's own call sends it (the pool's checks of the connection, its bound as a
    whole, one attempt), without the client's generic path around it (the options, the
    retry wrapper, the reply callbacks, the client library's own metrics): most of the time a
    hit spends in Python. None where that path is not the client's (one connection for the
    client, a client-side cache, no pool of that shape): use the client's commands there."""
    pool = getattr(client, "connection_pool", None)
    if pool is None or getattr(client, "connection", None) is not None:
        return None
    if getattr(pool, "cache", None) is not None:
        return None
    get_connection = getattr(pool, "get_connection", None)
    if not callable(get_connection) or not callable(getattr(pool, "release", None)):
        return None
    try:
        named = inspect.signature(get_connection).parameters.get("command_name")
    except (TypeError, ValueError):
        return None
    # redis-py before 5.3 wants a command's name there (any: the pool does not read it);
    # later releases warn when given one.
    named_first = named is not None and named.default is inspect.Parameter.empty
    from redis.exceptions import ResponseError

    def run(command: list[bytes]) -> Any:
        connection = pool.get_connection("MGET") if named_first else pool.get_connection()
        try:
            connection.send_packed_command(command)
            # A read (MGET): its reply is never a refused write.
            read = getattr(type(connection), "_trevix_plain_read", None)
            return connection.read_response() if read is None else read(connection)
        except ResponseError:
            raise  # a reply read whole: the connection is fine
        except BaseException:
            # Whatever is left on the wire must not be read as the next command's reply.
            connection.disconnect()
            raise
        finally:
            pool.release(connection)

    return run
