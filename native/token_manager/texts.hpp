// Every fixed text of the token manager: documentation texts, user messages, frame messages (UTF-8).
// The boundary's own messages are in cpython/texts.hpp.
#pragma once

namespace tvx::texts {

// Holds the fixed texts as inline constant arrays, so several sources can include them without
// duplicate definitions. The method documentation goes into method_defs by pointer, while
// init_names turns the message pieces into Python strings once. The two login messages become
// Python strings only when their error is raised.
inline constexpr char module_doc[] =
    "JWT Token 管理模块。\n"
    "\n"
    "负责 Token 的获取、缓存、刷新和有效性检测。\n"
    "采用双层并发锁机制（铁律6）防止多进程/多线程重复获取 JWT：\n"
    "- Layer 1：threading.Lock（防同进程多线程并发）\n"
    "- Layer 2：fcntl.flock()（防多 CLI 进程并发，Windows 自动跳过）\n"
    "\n"
    "Token 生命周期三态：valid / needs_refresh / expired\n"
    "刷新阈值 REFRESH_THRESHOLD = 300s（距过期 5 分钟内触发）。\n";

inline constexpr char class_doc[] = "JWT Token 管理器，协调凭证存储和系统注册表完成 Token 生命周期管理。";

// The leading newline and the indents are part of the text, as in a docstring written inside a
// class; inspect.getdoc strips them.
inline constexpr char init_doc[] =
    "\n"
    "        Args:\n"
    "            store: CredentialStore 实例，用于读写凭证\n"
    "            registry: SystemRegistry 实例，用于查找系统配置\n"
    "        ";

inline constexpr char get_session_id_doc[] =
    "返回当前有效 session_id。\n"
    "\n"
    "        对外暴露公共接口，避免 SDK 直接依赖私有实现细节。\n"
    "        ";

// Both bounds are strict: with a threshold of 300, 301 seconds left is valid, exactly 300 is
// needs_refresh and 0 is expired. A record without expires_at also counts as expired.
inline constexpr char token_status_doc[] = "返回 Token 三态：valid / needs_refresh / expired";
inline constexpr char is_valid_doc[] = "判断 Token 是否处于 valid 状态（无需刷新）。";
// The saved lifetime is the reply's expires_in, or 7200 without one, capped by MAX_JWT_TTL: 100000
// under a cap of 86400 is saved as 86400.
inline constexpr char fetch_token_doc[] = "向后端请求新的 JWT 并保存到凭证存储。";
inline constexpr char check_token_doc[] = "检查指定系统 Token 有效性，返回 {valid: bool, expires_in: int}。";
inline constexpr char refresh_token_doc[] = "强制刷新指定系统的 JWT（忽略缓存有效期）。";
// A failure deriving from Exception becomes that alias's entry and the loop goes on; others, such
// as KeyboardInterrupt, end the call.
inline constexpr char refresh_all_doc[] =
    "刷新所有已注册系统的 JWT，返回 {alias: \"ok\"/\"失败: 原因\"} 字典。";

inline constexpr char get_token_by_session_doc[] =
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
    "        ";

// User messages.
inline constexpr char not_logged_in[] = "未登录，请运行: trevix auth login";
inline constexpr char session_expired[] = "登录已过期，请重新运行: trevix auth login";
// The spaces at the edges matter because the pieces are joined as they are: alias mirel and status
// 401 give "获取 mirel JWT 失败: 401".
inline constexpr char fetch_prefix[] = "获取 ";
inline constexpr char fetch_rejected[] = " JWT 失败: ";
// Used for exceptions other than httpx.HTTPStatusError, followed by the exception's own text
// instead of a status code.
inline constexpr char fetch_failed[] = " JWT 异常: ";
inline constexpr char refresh_failed[] = "失败: ";
inline constexpr char refresh_ok[] = "ok";
inline constexpr char lock_prefix[] = ".lock_";  // the lock file's name: this, then the key

// The module frame's fixed texts.
inline constexpr char module_name[] = "trevix.auth.core.token_manager";
inline constexpr char function_type_name[] = "trevix.auth.core.token_manager.function";
inline constexpr char exceptions_module[] = "trevix.auth.exceptions";
inline constexpr char exchange_module[] = "trevix.auth._exchange";  // the cheaper post
inline constexpr char logger_name[] = "trevix.auth.token";
inline constexpr char refresh_threshold_variable[] = "TREVIX_REFRESH_THRESHOLD";
inline constexpr char refresh_threshold_default[] = "300";
inline constexpr char max_jwt_ttl_variable[] = "TREVIX_MAX_JWT_TTL";
inline constexpr char max_jwt_ttl_default[] = "86400";
inline constexpr char reset_after_fork_name[] = "_reset_lock_registry_after_fork";
inline constexpr char submodule_name[] = "%U.%U";

// Frame messages.
inline constexpr char interpreter_change[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
inline constexpr char reinitialisation[] =
    "Module 'token_manager' has already been imported. Re-initialisation is not supported.";
inline constexpr char version_mismatch[] =
    "compile time Python version %d.%d of module '%.100s' does not match runtime version %d.%d";
inline constexpr char cannot_import_name[] = "cannot import name %S";
// %R inserts the key's repr, so a NUL appears as a visible escape. The check that raises this runs
// before the lock file is opened for writing.
inline constexpr char bad_lock_key[] =
    "system key %R cannot name a lock file: it contains a path separator or NUL";

}  // namespace tvx::texts
