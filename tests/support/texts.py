"""The exact texts of the token manager, written once: its messages, its documentation texts and
the table of its callables as Python sees them.

The tests take every text they compare from here; `test_texts.py` checks this module against
both the native module and its pure-Python twin, so a text that drifts in either shows up there
first.
"""

from __future__ import annotations

NATIVE_NAME = "trevix.auth.core.token_manager"
TWIN_NAME = "pure_token_manager"

# ---------------------------------------------------------------------------
# Messages

NOT_LOGGED_IN = "未登录，请运行: trevix auth login"
SESSION_EXPIRED = "登录已过期，请重新运行: trevix auth login"


def fetch_failed(subject: object, status: object) -> str:
    """The message of a TokenFetchError for a reply with an error status."""
    return f"获取 {subject} JWT 失败: {status}"


def fetch_error(subject: object, detail: object) -> str:
    """The message of a TokenFetchError for any other failure; `detail` is the cause's text."""
    return f"获取 {subject} JWT 异常: {detail}"


def refresh_failed(reason: object) -> str:
    """A failed system's entry in the result of refresh_all."""
    return f"失败: {reason}"


def not_text(got: str) -> str:
    """The TypeError of a value that should have been text (a JWT, a session id)."""
    return f"Expected str, got {got}"


def wrong_argument(name: str, expected: str, got: str) -> str:
    """The TypeError of an argument that fails its type test."""
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


# ---------------------------------------------------------------------------
# Documentation texts

MODULE_DOC = (
    "JWT Token 管理模块。\n"
    "\n"
    "负责 Token 的获取、缓存、刷新和有效性检测。\n"
    "采用双层并发锁机制（铁律6）防止多进程/多线程重复获取 JWT：\n"
    "- Layer 1：threading.Lock（防同进程多线程并发）\n"
    "- Layer 2：fcntl.flock()（防多 CLI 进程并发，Windows 自动跳过）\n"
    "\n"
    "Token 生命周期三态：valid / needs_refresh / expired\n"
    "刷新阈值 REFRESH_THRESHOLD = 300s（距过期 5 分钟内触发）。\n"
)

CLASS_DOC = "JWT Token 管理器，协调凭证存储和系统注册表完成 Token 生命周期管理。"

INIT_DOC = (
    "\n"
    "        Args:\n"
    "            store: CredentialStore 实例，用于读写凭证\n"
    "            registry: SystemRegistry 实例，用于查找系统配置\n"
    "        "
)
GET_SESSION_ID_DOC = "返回当前有效 session_id。\n\n        对外暴露公共接口，避免 SDK 直接依赖私有实现细节。\n        "
TOKEN_STATUS_DOC = "返回 Token 三态：valid / needs_refresh / expired"
IS_VALID_DOC = "判断 Token 是否处于 valid 状态（无需刷新）。"
FETCH_TOKEN_DOC = "向后端请求新的 JWT 并保存到凭证存储。"
CHECK_TOKEN_DOC = "检查指定系统 Token 有效性，返回 {valid: bool, expires_in: int}。"
REFRESH_TOKEN_DOC = "强制刷新指定系统的 JWT（忽略缓存有效期）。"
REFRESH_ALL_DOC = '刷新所有已注册系统的 JWT，返回 {alias: "ok"/"失败: 原因"} 字典。'
GET_TOKEN_BY_SESSION_DOC = (
    "无状态模式：使用外部传入的 session_id 直接向后端请求 JWT。\n"
    "\n"
    "        不读取本地 CredentialStore，也不保存返回的 JWT。\n"
    "        适用于远程共享 MCP 服务器场景，由调用方自行管理凭证。\n"
    "\n"
    "        Args:\n"
    "            session_id: 用户登录后获得的 session_id\n"
    "            alias: 系统别名（如 mirel、vantor）\n"
    "\n"
    "        Returns:\n"
    "            JWT 字符串\n"
    "\n"
    "        Raises:\n"
    "            TokenFetchError: 后端请求失败\n"
    "        "
)

# ---------------------------------------------------------------------------
# The callables: name, parameters in order, annotations in order ("return" last), documentation
# text. `_get_thread_lock` is a module function, the others are methods of TokenManager.

CALLABLES = [
    ("_get_thread_lock", ("key",), {"key": "str", "return": "threading.Lock"}, None),
    ("__init__", ("self", "store", "registry"), {}, INIT_DOC),
    ("_get_session_id", ("self",), {"return": "str"}, None),
    ("get_session_id", ("self",), {"return": "str"}, GET_SESSION_ID_DOC),
    (
        "token_status",
        ("self", "token_data"),
        {"token_data": "dict", "return": "str"},
        TOKEN_STATUS_DOC,
    ),
    ("_is_valid", ("self", "token_data"), {"token_data": "dict", "return": "bool"}, IS_VALID_DOC),
    (
        "_fetch_token",
        ("self", "system_key", "url", "endpoint"),
        {"system_key": "str", "url": "str", "endpoint": "str", "return": "str"},
        FETCH_TOKEN_DOC,
    ),
    ("get_token", ("self", "alias"), {"alias": "str", "return": "str"}, None),
    ("check_token", ("self", "alias"), {"alias": "str", "return": "dict"}, CHECK_TOKEN_DOC),
    ("refresh_token", ("self", "alias"), {"alias": "str", "return": "str"}, REFRESH_TOKEN_DOC),
    ("refresh_all", ("self",), {"return": "dict"}, REFRESH_ALL_DOC),
    (
        "get_token_by_session",
        ("self", "session_id", "alias"),
        {"session_id": "str", "alias": "str", "return": "str"},
        GET_TOKEN_BY_SESSION_DOC,
    ),
]
METHODS = [c for c in CALLABLES if c[0] != "_get_thread_lock"]
METHOD_NAMES = [c[0] for c in METHODS]


def get_callable(module, name: str):
    """The function object of a callable of the table, as found in `module`."""
    if name == "_get_thread_lock":
        return module._get_thread_lock
    return module.TokenManager.__dict__[name]
