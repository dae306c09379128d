"""JWT Token 管理模块。

负责 Token 的获取、缓存、刷新和有效性检测。
采用双层并发锁机制（铁律6）防止多进程/多线程重复获取 JWT：
- Layer 1：threading.Lock（防同进程多线程并发）
- Layer 2：fcntl.flock()（防多 CLI 进程并发，Windows 自动跳过）

Token 生命周期三态：valid / needs_refresh / expired
刷新阈值 REFRESH_THRESHOLD = 300s（距过期 5 分钟内触发）。
"""
# Pure-Python counterpart of the native ``trevix.auth.core.token_manager``
# extension. It keeps the same names, documentation texts and behaviour: the
# tests check the native module against it and the benchmarks measure the
# native module against it. It is not part of the installed package. Annotations
# are written as strings so that ``__annotations__`` holds texts, as the
# native callables expose them.

import logging
import os
import threading
from datetime import datetime, timezone

import httpx

from trevix.auth import _exchange
from trevix.auth.exceptions import NotAuthenticatedError, TokenFetchError

try:
    import fcntl

    _FCNTL_AVAILABLE = True
except ImportError:  # Windows: only the in-process lock layer is used
    _FCNTL_AVAILABLE = False

_logger = logging.getLogger("trevix.auth.token")

_thread_locks = {}
_thread_locks_mutex = threading.Lock()


def _get_thread_lock(key: "str") -> "threading.Lock":
    if type(key) is not str:
        raise TypeError(
            f"Argument 'key' has incorrect type (expected str, got {type(key).__name__})"
        )
    with _thread_locks_mutex:
        if key not in _thread_locks:
            _thread_locks[key] = threading.Lock()
        return _thread_locks[key]


def _cheaper(post):
    # httpx's own post builds an SSL context per call; the helper reuses one. A patched or
    # wrapped post is called as it is.
    return _exchange.post if post is _exchange.GENUINE_POST else post


REFRESH_THRESHOLD = int(os.environ.get("TREVIX_REFRESH_THRESHOLD", "300"))
MAX_JWT_TTL = int(os.environ.get("TREVIX_MAX_JWT_TTL", "86400"))


class TokenManager:
    """JWT Token 管理器，协调凭证存储和系统注册表完成 Token 生命周期管理。"""

    def __init__(self, store, registry):
        """
        Args:
            store: CredentialStore 实例，用于读写凭证
            registry: SystemRegistry 实例，用于查找系统配置
        """
        self._store = store
        self._registry = registry

    def _get_session_id(self) -> "str":
        data = self._store.load()
        if not data or not data.get("session_id"):
            raise NotAuthenticatedError("未登录，请运行: trevix auth login")
        exp = datetime.fromisoformat(data["session_expires_at"])
        if exp.tzinfo is None:
            exp = exp.replace(tzinfo=timezone.utc)
        if exp < datetime.now(timezone.utc):
            raise NotAuthenticatedError("登录已过期，请重新运行: trevix auth login")
        session_id = data["session_id"]
        if session_id is not None and type(session_id) is not str:
            raise TypeError(f"Expected str, got {type(session_id).__name__}")
        return session_id

    def get_session_id(self) -> "str":
        """返回当前有效 session_id。

        对外暴露公共接口，避免 SDK 直接依赖私有实现细节。
        """
        session_id = self._get_session_id()
        if session_id is not None and type(session_id) is not str:
            raise TypeError(f"Expected str, got {type(session_id).__name__}")
        return session_id

    def token_status(self, token_data: "dict") -> "str":
        """返回 Token 三态：valid / needs_refresh / expired"""
        if type(token_data) is not dict:
            raise TypeError(
                "Argument 'token_data' has incorrect type "
                f"(expected dict, got {type(token_data).__name__})"
            )
        try:
            exp = datetime.fromisoformat(token_data["expires_at"])
            if exp.tzinfo is None:
                exp = exp.replace(tzinfo=timezone.utc)
            remaining = (exp - datetime.now(timezone.utc)).total_seconds()
            if remaining > REFRESH_THRESHOLD:
                return "valid"
            if remaining > 0:
                return "needs_refresh"
            return "expired"
        except (KeyError, ValueError):
            return "expired"

    def _is_valid(self, token_data: "dict") -> "bool":
        """判断 Token 是否处于 valid 状态（无需刷新）。"""
        if type(token_data) is not dict:
            raise TypeError(
                "Argument 'token_data' has incorrect type "
                f"(expected dict, got {type(token_data).__name__})"
            )
        return self.token_status(token_data) == "valid"

    def _fetch_token(self, system_key: "str", url: "str", endpoint: "str") -> "str":
        """向后端请求新的 JWT 并保存到凭证存储。"""
        for name, value in (("system_key", system_key), ("url", url), ("endpoint", endpoint)):
            if type(value) is not str:
                raise TypeError(
                    f"Argument '{name}' has incorrect type "
                    f"(expected str, got {type(value).__name__})"
                )
        session_id = self.get_session_id()
        try:
            resp = _cheaper(httpx.post)(url + endpoint, json={"session_id": session_id}, timeout=10)
            resp.raise_for_status()
            body = resp.json()
            expires_in = body.get("expires_in", 7200)
            if MAX_JWT_TTL < expires_in:
                expires_in = MAX_JWT_TTL
            store = self._store
            jwt = body["jwt"]
            # Anything but text (null included) must never reach the store:
            # a bogus record would be served from the cache until it expires.
            if type(jwt) is not str:
                raise TypeError(f"Expected str, got {type(jwt).__name__}")
            store.save_token(system_key, jwt, expires_in)
        except httpx.HTTPStatusError as e:
            raise TokenFetchError(f"获取 {system_key} JWT 失败: {e.response.status_code}")
        except Exception as e:
            raise TokenFetchError(f"获取 {system_key} JWT 异常: {e}")
        return jwt

    def get_token(self, alias: "str") -> "str":
        if type(alias) is not str:
            raise TypeError(
                f"Argument 'alias' has incorrect type (expected str, got {type(alias).__name__})"
            )
        system = self._registry.get(alias)
        system_key = system["system_key"]
        with _get_thread_lock(system_key):
            data = self._store.load() or {}
            td = data.get("tokens", {}).get(system_key)
            if td and self._is_valid(td):
                jwt = td["jwt"]
            elif not _FCNTL_AVAILABLE:
                jwt = self._fetch_token(system_key, system["url"], system["token_endpoint"])
            else:
                # The lock file is named after the key: a key that is not a
                # plain file name would put it outside base_dir and truncate
                # whatever file it names.
                key_text = f"{system_key}"
                if os.sep in key_text or (os.altsep and os.altsep in key_text) or "\0" in key_text:
                    raise ValueError(
                        f"system key {key_text!r} cannot name a lock file:"
                        " it contains a path separator or NUL"
                    )
                lock_path = self._store.base_dir / f".lock_{key_text}"
                with open(lock_path, "w") as lf:
                    fcntl.flock(lf, fcntl.LOCK_EX)
                    try:
                        # Another thread or process may have saved a token
                        # while we were waiting for the file lock.
                        data = self._store.load() or {}
                        td = data.get("tokens", {}).get(system_key)
                        if td and self._is_valid(td):
                            jwt = td["jwt"]
                        else:
                            jwt = self._fetch_token(
                                system_key, system["url"], system["token_endpoint"]
                            )
                    finally:
                        fcntl.flock(lf, fcntl.LOCK_UN)
            if jwt is not None and type(jwt) is not str:
                raise TypeError(f"Expected str, got {type(jwt).__name__}")
        return jwt

    def check_token(self, alias: "str") -> "dict":
        """检查指定系统 Token 有效性，返回 {valid: bool, expires_in: int}。"""
        if type(alias) is not str:
            raise TypeError(
                f"Argument 'alias' has incorrect type (expected str, got {type(alias).__name__})"
            )
        system = self._registry.get(alias)
        data = self._store.load() or {}
        td = data.get("tokens", {}).get(system["system_key"])
        if not td:
            return {"valid": False, "expires_in": 0}
        try:
            exp = datetime.fromisoformat(td["expires_at"])
            if exp.tzinfo is None:
                exp = exp.replace(tzinfo=timezone.utc)
            remaining = int((exp - datetime.now(timezone.utc)).total_seconds())
            return {"valid": remaining > 0, "expires_in": remaining if remaining > 0 else 0}
        except (KeyError, ValueError):
            return {"valid": False, "expires_in": 0}

    def refresh_token(self, alias: "str") -> "str":
        """强制刷新指定系统的 JWT（忽略缓存有效期）。"""
        if type(alias) is not str:
            raise TypeError(
                f"Argument 'alias' has incorrect type (expected str, got {type(alias).__name__})"
            )
        system = self._registry.get(alias)
        jwt = self._fetch_token(system["system_key"], system["url"], system["token_endpoint"])
        if jwt is not None and type(jwt) is not str:
            raise TypeError(f"Expected str, got {type(jwt).__name__}")
        return jwt

    def refresh_all(self) -> "dict":
        """刷新所有已注册系统的 JWT，返回 {alias: "ok"/"失败: 原因"} 字典。"""
        results = {}
        for system in self._registry.list_all():
            try:
                self._fetch_token(system["system_key"], system["url"], system["token_endpoint"])
                results[system["alias"]] = "ok"
            except Exception as e:
                results[system["alias"]] = f"失败: {e}"
        return results

    def get_token_by_session(self, session_id: "str", alias: "str") -> "str":
        """无状态模式：使用外部传入的 session_id 直接向后端请求 JWT。

        不读取本地 CredentialStore，也不保存返回的 JWT。
        适用于远程共享 MCP 服务器场景，由调用方自行管理凭证。

        Args:
            session_id: 用户登录后获得的 session_id
            alias: 系统别名（如 mirel、vantor）

        Returns:
            JWT 字符串

        Raises:
            TokenFetchError: 后端请求失败
        """
        for name, value in (("session_id", session_id), ("alias", alias)):
            if type(value) is not str:
                raise TypeError(
                    f"Argument '{name}' has incorrect type "
                    f"(expected str, got {type(value).__name__})"
                )
        system = self._registry.get(alias)
        try:
            resp = _cheaper(httpx.post)(
                f"{system['url']}{system['token_endpoint']}",
                json={"session_id": session_id},
                timeout=10,
            )
            resp.raise_for_status()
            jwt = resp.json()["jwt"]
            if type(jwt) is not str:
                raise TypeError(f"Expected str, got {type(jwt).__name__}")
        except httpx.HTTPStatusError as e:
            raise TokenFetchError(f"获取 {alias} JWT 失败: {e.response.status_code}")
        except Exception as e:
            raise TokenFetchError(f"获取 {alias} JWT 异常: {e}")
        return jwt


# No doctests in this module.
__test__ = {}
