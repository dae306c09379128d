// What the files of the token manager's operations share: the operations called through the
// instance, the instants of expiries, the failures, the exchange with a token endpoint and the
// cached retrieval, each defined in the file of its job (expiry.cpp, failures.cpp, exchange.cpp,
// retrieval.cpp, operations.cpp, callables.cpp).
#pragma once

#include "cpython/function.hpp"
#include "cpython/host.hpp"
#include "cpython/lookup.hpp"
#include "token_manager/names.hpp"
#include "token_manager/token_manager.hpp"

#include <cstdint>
#include <initializer_list>

namespace tvx {

// ---------------------------------------------------------------------------------------------
// The operations called through the instance (callables.cpp)

// Named after their methods (a leading underscore as `private_`), in the order of the table of
// callables.
enum class Method : unsigned {
    init,
    private_get_session_id,
    get_session_id,
    token_status,
    private_is_valid,
    private_fetch_token,
    count
};

constexpr unsigned index(Method method) noexcept {
    return static_cast<unsigned>(method);
}

// self.<name>(args...), looked up as the host looks up a method. Where the lookup finds the
// module's own function, its body is run directly, with the same argument and result tests.
extern LookupSite operation_sites[index(Method::count)];

template <typename... A>
Ref call_operation(PyObject* self, PyObject* name, Method method, A... args) noexcept {
    Ref callable;
    const int unbound = get_method(self, name, operation_sites[index(method)], &callable);
    if (unbound < 0) return {};
    PyObject* argv[] = {self, args...};
    constexpr size_t argc = sizeof...(A) + 1;
    if (!unbound) return Ref::steal(PyObject_Vectorcall(callable.get(), argv + 1, argc - 1, nullptr));
    const CallableDef& def = method_defs[index(method)];
    if (is_function(callable.get(), def)) return Ref::steal(invoke(def, argv));
    return Ref::steal(PyObject_Vectorcall(callable.get(), argv, argc, nullptr));
}

// self._is_valid(record) as a truth value: 1, 0, or -1 with an exception set (operations.cpp).
int is_valid_of(PyObject* self, PyObject* record) noexcept;

// ---------------------------------------------------------------------------------------------
// Instants (expiry.cpp)

// An expiry and the current instant: in microseconds when both could be computed exactly in
// C++ (the module's datetime and timezone are the original classes and the text is in the
// canonical form), else as the host's aware datetime objects.
struct Expiry {
    bool exact = false;
    int64_t exp_us = 0;
    int64_t now_us = 0;
    Ref exp, now;
};

// exp = datetime.fromisoformat(text); a naive exp gets tzinfo=timezone.utc (clock unchanged);
// now = datetime.now(timezone.utc). False with an exception set. `text` may be borrowed from a
// container: a reference of its own is taken before anything runs that could change it.
bool expiry_and_now(PyObject* text, Expiry* out) noexcept;

// (exp - now).total_seconds() in *seconds when the exact form gives it with nothing looked up
// (the module's datetime and timezone remembered as the host's own classes, the host's clock, a
// canonical text); false otherwise, with nothing set: then expiry_and_now decides.
bool exact_time_left(PyObject* text, double* seconds) noexcept;

// (exp - now).total_seconds(): a float when exact, else whatever the host's objects give.
struct Seconds {
    double value = 0;
    Ref obj;  // set when the host computed it
};

bool remaining(Expiry& e, Seconds* out) noexcept;

// seconds > other, as the host compares; -1 with an exception set.
int greater(const Seconds& s, PyObject* other) noexcept;

// ---------------------------------------------------------------------------------------------
// Failures (failures.cpp)

// Raises NotAuthenticatedError(message); always returns empty.
Ref raise_not_authenticated(const char* message) noexcept;

// The TypeError for a token that is not text; always returns empty.
[[gnu::cold]] Ref raise_not_text(PyObject* value) noexcept;

// Whether `except <names>:` catches `caught`, which is being handled, with the names looked
// up as module globals the way the host evaluates the clause: 1 or 0, or -1 with another
// exception set (a failed lookup, or the host's TypeError for a name bound to something that is
// not an exception class).
[[gnu::cold]] int caught_by(const ErrorState& caught, std::initializer_list<Global> names) noexcept;

// Turns the exception in flight from a token-endpoint exchange into TokenFetchError naming
// `subject`, raised while the caught one is handled (so it becomes the context). Exceptions
// that do not derive from Exception pass through. Always returns empty.
[[gnu::cold]] Ref translate_fetch_error(PyObject* subject) noexcept;

// The failure in flight, when `except (KeyError, ValueError):` catches it: 1 with it cleared,
// 0 with it still set, -1 with another exception set (the host's TypeError for a name bound to
// something that is not an exception class, with the failure as its context).
[[gnu::cold]] int catch_key_or_value_error() noexcept;

// ---------------------------------------------------------------------------------------------
// The token-endpoint exchange (exchange.cpp)

// post(address, json={"session_id": session_id}, timeout=10); raise_for_status(); json().
Ref exchange(PyObject* looked_up_post, PyObject* address, PyObject* session_id) noexcept;

// The guarded part of _fetch_token: request, granted lifetime, save, result.
Ref fetch_and_save(PyObject* self, PyObject* system_key, PyObject* url, PyObject* endpoint,
                   PyObject* session_id) noexcept;

// ---------------------------------------------------------------------------------------------
// Cached retrieval (retrieval.cpp)

// self._fetch_token(system_key, system["url"], system["token_endpoint"]).
Ref fetch_for(PyObject* self, PyObject* system, PyObject* system_key) noexcept;

// Under the thread lock: first look, then (file lock where available) second look or fetch.
Ref under_thread_lock(PyObject* self, PyObject* system, PyObject* system_key) noexcept;

// ---------------------------------------------------------------------------------------------
// The operations' bodies (operations.cpp; get_token's in retrieval.cpp, beside what it runs
// under the lock), as the table of callables names them

Ref op_get_thread_lock(PyObject* const* args) noexcept;
Ref op_init(PyObject* const* args) noexcept;
Ref op_private_get_session_id(PyObject* const* args) noexcept;
Ref op_get_session_id(PyObject* const* args) noexcept;
Ref op_token_status(PyObject* const* args) noexcept;
Ref op_is_valid(PyObject* const* args) noexcept;
Ref op_fetch_token(PyObject* const* args) noexcept;
Ref op_get_token(PyObject* const* args) noexcept;
Ref op_check_token(PyObject* const* args) noexcept;
Ref op_refresh_token(PyObject* const* args) noexcept;
Ref op_refresh_all(PyObject* const* args) noexcept;
Ref op_get_token_by_session(PyObject* const* args) noexcept;

}  // namespace tvx
