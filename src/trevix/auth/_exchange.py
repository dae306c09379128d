"""The token-endpoint POST at a fraction of the CPU of ``httpx.post``.

``httpx.post`` builds a client per call, and with it an SSL context that loads the whole CA
bundle, also for plain-HTTP addresses: some 50 ms of CPU per exchange. ``post`` below makes the
same request through a client built the same way, per call, with the same settings, except
that the SSL context is made once and reused. It is rebuilt whenever a setting it was built
from changes (the environment variables that httpx and ``ssl`` read, the CA file or folder on
disk) and in a forked child. A context holds no connection and no cookie: those still live and
die with the per-call client, exactly as with ``httpx.post``.

The token manager calls ``post`` only where the ``httpx.post`` it looked up is ``GENUINE_POST``,
the function httpx itself defines; a patched or wrapped ``httpx.post`` is called as it is.
"""

from __future__ import annotations

import os
import ssl
import threading
from collections.abc import Callable
from typing import Any

import httpx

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

_lock = threading.Lock()
_cached: tuple[tuple[Any, ...], ssl.SSLContext] | None = None


def _stat(path: str | None) -> tuple[int, int, int, int] | None:
    if not path:
        return None
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _settings() -> tuple[Any, ...]:
    """Everything the default SSL context of httpx is made from."""
    env = tuple(os.environ.get(name) for name in _ENV)
    import certifi

    bundle = certifi.where()
    return (os.getpid(), env, bundle, _stat(env[0]), _stat(env[1]), _stat(bundle))


def ssl_context() -> ssl.SSLContext:
    """The context ``httpx.post`` would make now, made once per distinct set of settings."""
    global _cached
    settings = _settings()
    with _lock:
        cached = _cached
    if cached is not None and cached[0] == settings:
        return cached[1]
    context = httpx.create_ssl_context()  # the same call httpx makes for verify=True
    with _lock:
        _cached = (settings, context)
    return context


def _forget_after_fork() -> None:
    global _cached, _lock
    _lock = threading.Lock()
    _cached = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)


def post(url: Any, *, json: Any, timeout: Any) -> httpx.Response:
    """``httpx.post(url, json=json, timeout=timeout)`` with a reused SSL context."""
    with httpx.Client(verify=ssl_context(), timeout=timeout) as client:
        return client.request("POST", url, json=json)
