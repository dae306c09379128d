"""The token-endpoint POST at a fraction of the CPU of ``httpx.post``.

``httpx.post`` builds a client per call, and with it an SSL context that loads the whole CA
bundle, also for plain-HTTP addresses: some 50 ms of CPU per exchange. ``post`` below makes the
same request through a client built the same way, per call, with the same settings, except
that the SSL context is made once and reused. It must never trust what a fresh one would
refuse, so it is made again whenever a setting it was made from may have changed (see the
notes above ``_SETTLE``), after at most ``_MAX_AGE`` seconds, and in a forked child; over a CA
folder it is never reused. A context holds no connection and no cookie: those still live and
die with the per-call client, exactly as with ``httpx.post``.

The token manager calls ``post`` only where the ``httpx.post`` it looked up is ``GENUINE_POST``,
the function httpx itself defines; a patched or wrapped ``httpx.post`` is called as it is.
"""

from __future__ import annotations

import os
import ssl
import stat
import threading
import time
from collections.abc import Callable
from typing import Any

import httpx

from trevix.auth import _fork

__all__ = ["GENUINE_POST", "post"]


def _httpx_own_post() -> Callable[..., Any] | None:
    """The function as httpx's own module defines it: replacing httpx.post does not change it."""
    try:
        from httpx._api import post
    except ImportError:  # pragma: no cover - a layout we do not know: always the caller's post
        return None
    return post


GENUINE_POST = _httpx_own_post()

_ENV = ("SSL_CERT_FILE", "SSL_CERT_DIR", "SSLKEYLOGFILE")

# A CA folder (SSL_CERT_DIR, when SSL_CERT_FILE is not set) is never reused: OpenSSL reads its
# files only when a handshake needs them and then keeps what it read, so a reused context would
# go on trusting a CA file replaced since. A context over a folder loads nothing up front: it
# costs a quarter of what comparing the folder's entries would (1.2 ms against 4.8 ms for the
# 290 of /etc/ssl/certs, side by side in one run). So every call makes a new one, exactly as
# httpx.post does.
#
# A CA file (SSL_CERT_FILE, or certifi's bundle) costs some 50 to 120 ms to load and is reused.
# What is compared is what nobody but the kernel sets: the file's device, inode and change time
# (st_ctime, which any write, rename, chmod or utime moves to the present and which only the
# system clock can take back), with its size, mtime and mode; for a symbolic link also those
# of the file it points to. A CA file rewritten to the same size with its mtime restored
# (cp -p, touch -r) still has a new ctime.
#
# Change times are coarse: the kernel stamps them from a clock that advances by ticks of a few
# milliseconds, some file systems keep whole seconds or two. A change in the same tick as the
# one before would go unseen, so a context is reused only when the file was last changed more
# than _SETTLE seconds before the context was made; until then every call makes a new one.
#
# And a context is never reused for longer than _MAX_AGE seconds: on network and FUSE file
# systems the times reported may come from another clock or from a cache of attributes, and
# there only this bound holds. One rebuild a minute costs next to nothing.
_SETTLE = 2.0
_MAX_AGE = 60.0

_lock = threading.Lock()
# (settings, made at time.monotonic(), context)
_cached: tuple[tuple[Any, ...], float, ssl.SSLContext] | None = None


def _identity(st: os.stat_result) -> tuple[int, ...]:
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_mode)


def _file(path: str | None) -> tuple[tuple[int, ...], ...]:
    """A file's identity, and that of what it points to when it is a symbolic link."""
    if not path:
        return ()
    try:
        own = os.lstat(path)
        if not stat.S_ISLNK(own.st_mode):
            return (_identity(own),)
        return _identity(own), _identity(os.stat(path))
    except OSError:
        return ()


def _settings() -> tuple[Any, ...] | None:
    """Everything the default SSL context of httpx is made from; None when a CA folder is in
    use, and with it no context is reused."""
    env = tuple(os.environ.get(name) for name in _ENV)
    if not env[0] and env[1]:  # httpx's order: SSL_CERT_FILE, else SSL_CERT_DIR, else certifi
        return None
    import certifi

    bundle = certifi.where()
    return (os.getpid(), env, bundle, _file(env[0]), _file(bundle))


def ssl_context() -> ssl.SSLContext:
    """The context ``httpx.post`` would make now, made once per distinct set of settings
    where that is safe (see above)."""
    global _cached
    settings = _settings()
    if settings is None:
        return httpx.create_ssl_context()
    now = time.monotonic()
    with _lock:
        cached = _cached
    if cached is not None and cached[0] == settings and now - cached[1] < _MAX_AGE:
        return cached[2]
    made = time.time_ns()
    context = httpx.create_ssl_context()  # the same call httpx makes for verify=True
    youngest = max((ident[4] for ident in settings[3] + settings[4]), default=0)
    settled = youngest < made - int(_SETTLE * 1e9)
    with _lock:
        _cached = (settings, now, context) if settled else None
    return context


@_fork.reset_in_child
def _forget_after_fork() -> None:
    global _cached, _lock
    _lock = threading.Lock()
    _cached = None


def post(url: Any, *, json: Any, timeout: Any) -> httpx.Response:
    """``httpx.post(url, json=json, timeout=timeout)`` with a reused SSL context."""
    with httpx.Client(verify=ssl_context(), timeout=timeout) as client:
        return client.request("POST", url, json=json)
