// The token manager's interned names, constant texts and numbers, and the module globals it
// reads; the CPython layer (cpython/host.hpp, cpython/globals.hpp) provides the machinery.
#pragma once

#include "cpython/globals.hpp"
#include "cpython/host.hpp"

namespace tvx {

// clang-format off
#define TVX_NAMES(X)                                                                         \
    X(_store) X(_registry) X(load) X(save_token) X(base_dir) X(list_all)                     \
    X(get_session_id) X(_get_session_id) X(token_status) X(_is_valid) X(_fetch_token)        \
    X(fromisoformat) X(tzinfo) X(replace) X(now) X(utc) X(total_seconds)                     \
    X(post) X(raise_for_status) X(json) X(timeout) X(HTTPStatusError) X(response)            \
    X(status_code) X(flock) X(LOCK_EX) X(LOCK_UN) X(Lock)                                    \
    X(environ) X(getLogger) X(httpx) X(logging) X(os) X(threading) X(datetime) X(timezone)   \
    X(timedelta) X(NotAuthenticatedError) X(TokenFetchError) X(fcntl) X(_FCNTL_AVAILABLE)    \
    X(_logger) X(_thread_locks) X(_thread_locks_mutex) X(_get_thread_lock)                   \
    X(REFRESH_THRESHOLD) X(MAX_JWT_TTL) X(TokenManager) X(__test__) X(__builtins__) X(open)  \
    X(__module__) X(__qualname__) X(__doc__) X(__name__) X(session_id) X(session_expires_at) \
    X(tokens) X(expires_at) X(jwt) X(expires_in) X(system_key) X(url) X(token_endpoint)      \
    X(alias) X(valid) X(needs_refresh) X(expired) X(w) X(Exception) X(KeyError) X(ValueError)   \
    X(builtins) X(name) X(register_at_fork) X(after_in_child) X(GENUINE_POST)
// clang-format on

TVX_NAMES(TVX_DECLARE_NAME)

// Constant texts the operations hand out or build messages from.
extern PyObject* str_ok;
extern PyObject* str_refresh_failed;
extern PyObject* str_fetch_prefix;
extern PyObject* str_fetch_rejected;
extern PyObject* str_fetch_failed;
extern PyObject* str_lock_prefix;
extern PyObject* str_exchange_module;  // "trevix.auth._exchange"

extern PyObject* int_0;
extern PyObject* int_10;                // seconds of the backend request's time-out
extern PyObject* int_7200;              // lifetime granted when the reply names none
extern PyObject* kwnames_json_timeout;  // ("json", "timeout")
extern PyObject* kwnames_tzinfo;        // ("tzinfo",)

// Makes the texts and numbers above (and the host layer's) and names the globals below to the
// host layer; false with an exception set on failure. Idempotent.
bool init_names() noexcept;

// The names the module reads as globals.
// clang-format off
#define TVX_GLOBALS(X)                                                                            \
    X(httpx) X(logging) X(os) X(threading) X(datetime) X(timezone) X(NotAuthenticatedError)      \
    X(TokenFetchError) X(fcntl) X(_FCNTL_AVAILABLE) X(_thread_locks) X(_thread_locks_mutex)      \
    X(_get_thread_lock) X(REFRESH_THRESHOLD) X(MAX_JWT_TTL) X(Exception) X(KeyError) X(ValueError)
// clang-format on

#define TVX_GLOBAL_ENUM(n) n,
enum class Global : unsigned { TVX_GLOBALS(TVX_GLOBAL_ENUM) count };
#undef TVX_GLOBAL_ENUM
static_assert(static_cast<unsigned>(Global::count) <= globals::capacity);

// The value bound to the name in the module namespace, else in builtins, else NameError.
inline globals::Value global(Global which) noexcept {
    return globals::get(static_cast<unsigned>(which));
}

// The remembered value of the name, borrowed, or null (globals::peek).
inline PyObject* peek_global(Global which) noexcept {
    return globals::peek(static_cast<unsigned>(which));
}

}  // namespace tvx
