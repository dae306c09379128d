// The operations of TokenManager and the lock registry, and the table of the module's callables.
// Bodies receive bound, type-tested arguments (args[0] is the instance for methods) and call
// host objects the way the host's own code would: attributes looked up afresh, module
// globals looked up at each use, other operations called through the instance.
#include "token_manager/token_manager.hpp"

#include "cpython/host.hpp"
#include "cpython/texts.hpp"
#include "token_manager/instant.hpp"
#include "token_manager/names.hpp"
#include "token_manager/state.hpp"
#include "token_manager/texts.hpp"

#include <cstring>
#include <initializer_list>

namespace tvx {

OperationSites sites;

namespace {

PyObject* builtin_open = nullptr;  // strong: the built-in open kept from import (state.hpp)

// The operations called through the instance, named after their methods (a leading underscore
// as `private_`), in the order of the table of callables.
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
LookupSite operation_sites[index(Method::count)];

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

// ---------------------------------------------------------------------------------------------
// Instants

// An expiry and the current instant: in microseconds when both could be computed exactly in
// C++ (the module's datetime and timezone are the original classes and the text is in the
// canonical form), else as the host's aware datetime objects.
struct Expiry {
    bool exact = false;
    int64_t exp_us = 0;
    int64_t now_us = 0;
    Ref exp, now;
};

// The texts parsed last, with their instants: every request reads the same stored expiry
// again, and comparing a few bytes is cheaper than parsing them. Only canonical texts are kept.
struct ParsedInstant {
    long length = -1;
    int64_t us = 0;
    char text[instant::canonical_max_length];
};
constexpr unsigned parsed_slots = 4;
#ifdef Py_GIL_DISABLED
// Threads run at once here: each keeps its own ring, so no slot is read while it is written.
#define TVX_PER_THREAD thread_local
#else
#define TVX_PER_THREAD
#endif
TVX_PER_THREAD ParsedInstant parsed[parsed_slots];
TVX_PER_THREAD unsigned parsed_next = 0;
#undef TVX_PER_THREAD

bool canonical_instant(PyObject* text, int64_t* us) noexcept {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return false;
    const char* s = static_cast<const char*>(PyUnicode_DATA(text));
    const long n = static_cast<long>(PyUnicode_GET_LENGTH(text));
    if (n > instant::canonical_max_length) return false;
    for (const ParsedInstant& p : parsed) {
        if (p.length == n && std::memcmp(p.text, s, static_cast<size_t>(n)) == 0) {
            *us = p.us;
            return true;
        }
    }
    if (!instant::parse_canonical(s, n, us)) return false;
    ParsedInstant& slot = parsed[parsed_next++ % parsed_slots];
    std::memcpy(slot.text, s, static_cast<size_t>(n));
    slot.length = n;
    slot.us = *us;
    return true;
}

// timezone.utc, looked up now.
Ref utc() noexcept {
    globals::Value tz = global(Global::timezone);
    return tz ? getattr(tz.get(), str_utc) : Ref();
}

// exp = datetime.fromisoformat(text); a naive exp gets tzinfo=timezone.utc (clock unchanged);
// now = datetime.now(timezone.utc). False with an exception set.
bool expiry_and_now(PyObject* text, Expiry* out) noexcept {
    globals::Value dt = global(Global::datetime);
    if (!dt) return false;
    if (dt.get() == reinterpret_cast<PyObject*>(datetime_type) && canonical_instant(text, &out->exp_us)) {
        globals::Value tz = global(Global::timezone);
        if (!tz) return false;
        if (tz.get() == reinterpret_cast<PyObject*>(timezone_type) && host_clock()) {
            out->now_us = instant::now_us();
            out->exact = true;
            return true;
        }
    }
    Ref exp = call_method(dt.get(), str_fromisoformat, text);
    if (!exp) return false;
    Ref tzinfo = getattr(exp.get(), str_tzinfo);
    if (!tzinfo) return false;
    if (tzinfo.get() == Py_None) {
        Ref tz = utc();
        if (!tz) return false;
        PyObject* argv[] = {exp.get(), tz.get()};
        exp = Ref::steal(PyObject_VectorcallMethod(str_replace, argv, 1, kwnames_tzinfo));
        if (!exp) return false;
    }
    dt = global(Global::datetime);
    Ref tz = dt ? utc() : Ref();
    Ref now = tz ? call_method(dt.get(), str_now, tz.get()) : Ref();
    if (!now) return false;
    out->exp = std::move(exp);
    out->now = std::move(now);
    return true;
}

// (exp - now).total_seconds(): a float when exact, else whatever the host's objects give.
struct Seconds {
    double value = 0;
    Ref obj;  // set when the host computed it
};

bool remaining(Expiry& e, Seconds* out) noexcept {
    if (e.exact) {
        const int64_t delta = e.exp_us - e.now_us;
        if (instant::total_seconds(delta, &out->value)) return true;
        // Beyond 2**53 microseconds: the host's correctly rounded int division.
        Ref us = Ref::steal(PyLong_FromLongLong(delta));
        Ref per_second = us ? Ref::steal(PyLong_FromLong(1000000)) : Ref();
        Ref seconds = per_second ? Ref::steal(PyNumber_TrueDivide(us.get(), per_second.get())) : Ref();
        if (!seconds) return false;
        out->value = PyFloat_AsDouble(seconds.get());
        return !PyErr_Occurred();
    }
    Ref delta = Ref::steal(PyNumber_Subtract(e.exp.get(), e.now.get()));
    out->obj = delta ? call_method(delta.get(), str_total_seconds) : Ref();
    return static_cast<bool>(out->obj);
}

// seconds > other, as the host compares; -1 with an exception set.
int greater(const Seconds& s, PyObject* other) noexcept {
    if (s.obj) return PyObject_RichCompareBool(s.obj.get(), other, Py_GT);
    if (PyLong_CheckExact(other)) {
#if PY_VERSION_HEX >= 0x030C0000
        // A one-digit int, read in place: every such value is exact as a double.
        auto* small = reinterpret_cast<PyLongObject*>(other);
        if (PyUnstable_Long_IsCompact(small))
            return s.value > static_cast<double>(PyUnstable_Long_CompactValue(small));
#endif
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(other, &overflow);
        constexpr long long exact_limit = 1LL << 53;
        if (!overflow && v >= -exact_limit && v <= exact_limit) return s.value > static_cast<double>(v);
        if (PyErr_Occurred()) return -1;
    }
    Ref f = Ref::steal(PyFloat_FromDouble(s.value));
    return f ? PyObject_RichCompareBool(f.get(), other, Py_GT) : -1;
}

// ---------------------------------------------------------------------------------------------
// Failures

Ref raise_not_authenticated(const char* message) noexcept {
    globals::Value cls = global(Global::NotAuthenticatedError);
    Ref msg = cls ? text(message) : Ref();
    Ref exc = msg ? call(cls.get(), msg.get()) : Ref();
    if (exc) raise_object(exc.get());
    return {};
}

[[gnu::cold]] Ref raise_not_text(PyObject* value) noexcept {
    raise_format(PyExc_TypeError, texts::bad_result_type, "str", Py_TYPE(value)->tp_name);
    return {};
}

// Whether `except <names>:` catches `caught`, which is being handled, with the names looked
// up as module globals the way the host evaluates the clause: 1 or 0, or -1 with another
// exception set (a failed lookup, or the host's TypeError for a name bound to something that is
// not an exception class).
[[gnu::cold]] int caught_by(const ErrorState& caught, std::initializer_list<Global> names) noexcept {
    globals::Value held[2];
    PyObject* spec[2];
    int n = 0;
    for (Global name : names) {
        held[n] = global(name);
        if (!held[n]) return -1;
        spec[n] = held[n].get();
        ++n;
    }
    return catches(caught.value(), spec, n);
}

// Turns the exception in flight from a token-endpoint exchange into TokenFetchError naming
// `subject`, raised while the caught one is handled (so it becomes the context). Exceptions
// that do not derive from Exception pass through. Always returns empty.
[[gnu::cold]] Ref translate_fetch_error(PyObject* subject) noexcept {
    ErrorState caught;
    {
        Handling handling(caught);
        // except httpx.HTTPStatusError: ... except Exception: ..., in that order.
        globals::Value httpx = global(Global::httpx);
        Ref status_error = httpx ? getattr(httpx.get(), str_HTTPStatusError) : Ref();
        if (!status_error) return {};
        PyObject* rejected_spec[] = {status_error.get()};
        const int rejected = catches(caught.value(), rejected_spec, 1);
        if (rejected < 0) return {};
        const int failed = rejected ? 0 : caught_by(caught, {Global::Exception});
        if (failed < 0) return {};
        if (rejected || failed) {
            Ref detail;
            if (rejected) {
                Ref response = getattr(caught.value(), str_response);
                Ref code = response ? getattr(response.get(), str_status_code) : Ref();
                detail = code ? format(code.get()) : Ref();
            } else {
                detail = format(caught.value());
            }
            Ref who = detail ? format(subject) : Ref();
            Ref message = who ? concat(str_fetch_prefix, who.get(),
                                       rejected ? str_fetch_rejected : str_fetch_failed, detail.get())
                              : Ref();
            globals::Value cls = message ? global(Global::TokenFetchError) : globals::Value();
            Ref exc = cls ? call(cls.get(), message.get()) : Ref();
            if (exc) raise_object(exc.get());
            return {};
        }
    }
    caught.restore();
    return {};
}

// The failure in flight, when `except (KeyError, ValueError):` catches it: 1 with it cleared,
// 0 with it still set, -1 with another exception set (the host's TypeError for a name bound to
// something that is not an exception class, with the failure as its context).
[[gnu::cold]] int catch_key_or_value_error() noexcept {
    ErrorState caught;
    int matched;
    {
        Handling handling(caught);
        matched = caught_by(caught, {Global::KeyError, Global::ValueError});
        if (matched < 0) return -1;
    }
    if (matched) {
        caught.discard();
        return 1;
    }
    caught.restore();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The token-endpoint exchange

// What to call for `post`: httpx's own post builds an SSL context on every call, so where the
// looked-up post is still that function, the host's helper that makes the same request through
// a reused context; a patched or wrapped post is called as it is. When the helper cannot be
// had, the request goes through `post` as before.
Ref cheaper_post(PyObject* post) noexcept {
    Ref helper = Ref::steal(PyImport_GetModule(str_exchange_module));
    if (!helper && !PyErr_Occurred()) helper = Ref::steal(PyImport_Import(str_exchange_module));
    Ref genuine = helper ? getattr(helper.get(), str_GENUINE_POST) : Ref();
    Ref cheaper = genuine && genuine.get() == post ? getattr(helper.get(), str_post) : Ref();
    if (cheaper) return cheaper;
    PyErr_Clear();
    return Ref::borrow(post);
}

// post(address, json={"session_id": session_id}, timeout=10); raise_for_status(); json().
Ref exchange(PyObject* looked_up_post, PyObject* address, PyObject* session_id) noexcept {
    Ref post = cheaper_post(looked_up_post);
    Ref payload = Ref::steal(PyDict_New());
    if (!payload || PyDict_SetItem(payload.get(), str_session_id, session_id) < 0) return {};
    PyObject* argv[] = {address, payload.get(), int_10};
    Ref response = Ref::steal(PyObject_Vectorcall(post.get(), argv, 1, kwnames_json_timeout));
    if (!response) return {};
    if (!call_method(response.get(), str_raise_for_status)) return {};
    return call_method(response.get(), str_json);
}

// The guarded part of _fetch_token: request, granted lifetime, save, result.
Ref fetch_and_save(PyObject* self, PyObject* system_key, PyObject* url, PyObject* endpoint,
                   PyObject* session_id) noexcept {
    globals::Value httpx = global(Global::httpx);
    Ref post = httpx ? getattr(httpx.get(), str_post) : Ref();
    Ref address = post ? Ref::steal(PyUnicode_Concat(url, endpoint)) : Ref();
    Ref body = address ? exchange(post.get(), address.get(), session_id) : Ref();
    if (!body) return {};

    globals::Value max_ttl = global(Global::MAX_JWT_TTL);
    if (!max_ttl) return {};
    Ref lifetime;
    if (PyDict_CheckExact(body.get())) {
        const int found = dict_get(body.get(), str_expires_in, &lifetime);
        if (found < 0) return {};
        if (!found) lifetime = Ref::borrow(int_7200);
    } else {
        lifetime = call_method(body.get(), str_get, str_expires_in, int_7200);
        if (!lifetime) return {};
    }
    const int capped = PyObject_RichCompareBool(max_ttl.get(), lifetime.get(), Py_LT);
    if (capped < 0) return {};
    if (capped) lifetime = max_ttl.ref();

    Ref store = getattr(self, str__store);
    Ref jwt = store ? getitem(body.get(), str_jwt) : Ref();
    if (!jwt) return {};
    // A token that is not text is refused before it can be saved: a stored null or number
    // would be handed out by every later get_token until it expired.
    if (!PyUnicode_CheckExact(jwt.get())) return raise_not_text(jwt.get());
    if (!call_method(store.get(), str_save_token, system_key, jwt.get(), lifetime.get())) return {};

    Ref result = getitem(body.get(), str_jwt);
    if (result && !PyUnicode_CheckExact(result.get()) && result.get() != Py_None)
        return raise_not_text(result.get());
    return result;
}

// ---------------------------------------------------------------------------------------------
// Cached retrieval

// The stored token of `system_key`: 1 with its "jwt" when valid, 0 when there is
// none or it is not valid, -1 with an exception set.
int stored_jwt(PyObject* self, PyObject* system_key, Ref* jwt) noexcept {
    Ref store = getattr_at(self, str__store, sites.stored_store);
    Ref data = store ? call_method_at(store.get(), str_load, sites.stored_load) : Ref();
    if (!data) return -1;
    int truth = tvx::truth(data.get());
    if (truth <= 0) return truth;  // nothing stored: an empty document has no tokens
    Ref tokens = get_or_empty_dict(data.get(), str_tokens);
    Ref record = tokens ? get_or_none(tokens.get(), system_key) : Ref();
    if (!record) return -1;
    truth = tvx::truth(record.get());
    if (truth <= 0) return truth;
    Ref valid = call_operation(self, str__is_valid, Method::private_is_valid, record.get());
    if (!valid) return -1;
    truth = PyObject_IsTrue(valid.get());
    if (truth <= 0) return truth;
    *jwt = getitem(record.get(), str_jwt);
    return *jwt ? 1 : -1;
}

Ref fetch_for(PyObject* self, PyObject* system, PyObject* system_key) noexcept {
    Ref url = getitem(system, str_url);
    Ref endpoint = url ? getitem(system, str_token_endpoint) : Ref();
    if (!endpoint) return {};
    return call_method(self, str__fetch_token, system_key, url.get(), endpoint.get());
}

Ref jwt_stored_or_fetched(PyObject* self, PyObject* system, PyObject* system_key) noexcept {
    Ref jwt;
    const int found = stored_jwt(self, system_key, &jwt);
    if (found < 0) return {};
    if (found) return jwt;
    return fetch_for(self, system, system_key);
}

bool flock(PyObject* file, PyObject* operation) noexcept {
    globals::Value fcntl = global(Global::fcntl);
    Ref func = fcntl ? getattr(fcntl.get(), str_flock) : Ref();
    Ref op = func ? getattr(fcntl.get(), operation) : Ref();
    return op && call(func.get(), file, op.get());
}

// Under the exclusive file lock: the second look, or the fetch. Unlocks on every path.
Ref under_file_lock(PyObject* self, PyObject* system, PyObject* system_key, PyObject* file) noexcept {
    if (!flock(file, str_LOCK_EX)) return {};
    Ref result = jwt_stored_or_fetched(self, system, system_key);
    if (!result) {
        ErrorState err;
        {
            Handling handling(err);
            if (!flock(file, str_LOCK_UN)) return {};  // replaces err, which becomes its context
        }
        err.restore();
        return {};
    }
    if (!flock(file, str_LOCK_UN)) return {};
    return result;
}

// The text a system key puts into the lock file's name: a path separator or NUL there would
// let it name a file outside base_dir, which open(..., "w") would then truncate. Checked on the
// very text the name is built from, whatever the key's type.
bool usable_in_file_name(PyObject* key_text) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key_text);
    const int kind = PyUnicode_KIND(key_text);
    const void* data = PyUnicode_DATA(key_text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
#ifdef _WIN32
        if (c == '\\') return false;
#endif
        if (c == '/' || c == 0) return false;
    }
    return true;
}

// Under the thread lock: first look, then (file lock where available) second look or fetch.
Ref under_thread_lock(PyObject* self, PyObject* system, PyObject* system_key) noexcept {
    Ref jwt;
    const int found = stored_jwt(self, system_key, &jwt);
    if (found < 0) return {};
    if (found) return jwt;

    globals::Value available = global(Global::_FCNTL_AVAILABLE);
    if (!available) return {};
    const int use_file = PyObject_IsTrue(available.get());
    if (use_file < 0) return {};
    if (!use_file) return fetch_for(self, system, system_key);

    Ref key_text = format(system_key);
    if (!key_text) return {};
    if (!usable_in_file_name(key_text.get())) {
        PyErr_Format(PyExc_ValueError, texts::bad_lock_key, key_text.get());
        return {};
    }
    Ref store = getattr(self, str__store);
    Ref base_dir = store ? getattr(store.get(), str_base_dir) : Ref();
    Ref name = base_dir ? concat(str_lock_prefix, key_text.get()) : Ref();
    Ref path = name ? Ref::steal(PyNumber_TrueDivide(base_dir.get(), name.get())) : Ref();
    Ref file = path ? call(builtin_open, path.get(), str_w) : Ref();
    if (!file) return {};
    return with_block(file.get(),
                      [&](PyObject* opened) { return under_file_lock(self, system, system_key, opened); });
}

// ---------------------------------------------------------------------------------------------
// Operations

Ref op_get_thread_lock_locked(PyObject* key) noexcept {
    globals::Value locks = global(Global::_thread_locks);
    if (!locks) return {};
    int known;
    if (PyDict_CheckExact(locks.get()) && PyUnicode_CheckExact(key)) {
        // An exact dict and an exact text key: the membership test and the read back are one
        // lookup, and no host code runs in between.
        Ref lock;
        known = dict_get(locks.get(), key, &lock);
        if (known) return known > 0 ? std::move(lock) : Ref();
    } else {
        known = PySequence_Contains(locks.get(), key);
        if (known < 0) return {};
    }
    if (!known) {
        globals::Value threading = global(Global::threading);
        Ref lock_type = threading ? getattr(threading.get(), str_Lock) : Ref();
        Ref lock = lock_type ? call(lock_type.get()) : Ref();
        locks = lock ? global(Global::_thread_locks) : globals::Value();
        if (!locks || PyObject_SetItem(locks.get(), key, lock.get()) < 0) return {};
    }
    locks = global(Global::_thread_locks);
    return locks ? getitem(locks.get(), key) : Ref();
}

Ref op_get_thread_lock(PyObject* const* args) noexcept {
    globals::Value mutex = global(Global::_thread_locks_mutex);
    if (!mutex) return {};
    return with_block(mutex.get(), [&](PyObject*) { return op_get_thread_lock_locked(args[0]); });
}

Ref op_init(PyObject* const* args) noexcept {
    if (PyObject_SetAttr(args[0], str__store, args[1]) < 0) return {};
    if (PyObject_SetAttr(args[0], str__registry, args[2]) < 0) return {};
    return Ref::borrow(Py_None);
}

Ref op_private_get_session_id(PyObject* const* args) noexcept {
    Ref store = getattr(args[0], str__store);
    Ref data = store ? call_method(store.get(), str_load) : Ref();
    if (!data) return {};
    int truth = PyObject_IsTrue(data.get());
    if (truth < 0) return {};
    if (!truth) return raise_not_authenticated(texts::not_logged_in);
    Ref session_id = get_or_none(data.get(), str_session_id);
    if (!session_id) return {};
    truth = PyObject_IsTrue(session_id.get());
    if (truth < 0) return {};
    if (!truth) return raise_not_authenticated(texts::not_logged_in);

    Ref expires_at = getitem(data.get(), str_session_expires_at);
    if (!expires_at) return {};
    Expiry e;
    if (!expiry_and_now(expires_at.get(), &e)) return {};
    const int expired =
        e.exact ? e.exp_us < e.now_us : PyObject_RichCompareBool(e.exp.get(), e.now.get(), Py_LT);
    if (expired < 0) return {};
    if (expired) return raise_not_authenticated(texts::session_expired);
    return getitem(data.get(), str_session_id);
}

Ref op_get_session_id(PyObject* const* args) noexcept {
    return call_method(args[0], str__get_session_id);
}

// The token state of a record; KeyError and ValueError (and their subclasses) are left to the
// caller's guard.
Ref token_state(PyObject* record) noexcept {
    Ref expires_at = getitem(record, str_expires_at);  // KeyError when there is none
    if (!expires_at) return {};
    Expiry e;
    Seconds left;
    if (!expiry_and_now(expires_at.get(), &e) || !remaining(e, &left)) return {};
    globals::Value threshold = global(Global::REFRESH_THRESHOLD);
    if (!threshold) return {};
    int above = greater(left, threshold.get());
    if (above < 0) return {};
    if (above) return Ref::borrow(str_valid);
    above = greater(left, int_0);
    if (above < 0) return {};
    return Ref::borrow(above ? str_needs_refresh : str_expired);
}

Ref op_token_status(PyObject* const* args) noexcept {
    Ref state = token_state(args[1]);
    if (!state && catch_key_or_value_error() > 0) return Ref::borrow(str_expired);
    return state;
}

Ref op_is_valid(PyObject* const* args) noexcept {
    Ref state = call_operation(args[0], str_token_status, Method::token_status, args[1]);
    if (!state) return {};
    if (PyUnicode_CheckExact(state.get())) {
        // Two exact texts: == is their comparison, which cannot fail.
        const bool equal = state.get() == str_valid || PyUnicode_Compare(state.get(), str_valid) == 0;
        return Ref::borrow(equal ? Py_True : Py_False);
    }
    return Ref::steal(PyObject_RichCompare(state.get(), str_valid, Py_EQ));
}

Ref op_fetch_token(PyObject* const* args) noexcept {
    Ref session_id = call_method(args[0], str_get_session_id);
    if (!session_id) return {};
    Ref jwt = fetch_and_save(args[0], args[1], args[2], args[3], session_id.get());
    if (!jwt) return translate_fetch_error(args[1]);
    return jwt;
}

Ref op_get_token(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref registry = getattr_at(self, str__registry, sites.get_token_registry);
    Ref system = registry ? call_method_at(registry.get(), str_get, sites.get_token_get, args[1]) : Ref();
    Ref system_key = system ? getitem(system.get(), str_system_key) : Ref();
    globals::Value lock_for = system_key ? global(Global::_get_thread_lock) : globals::Value();
    Ref thread_lock;
    if (lock_for && is_function(lock_for.get(), get_thread_lock_def)) {
        PyObject* argv[] = {system_key.get()};
        thread_lock = Ref::steal(invoke(get_thread_lock_def, argv));
    } else if (lock_for) {
        thread_lock = call(lock_for.get(), system_key.get());
    }
    if (!thread_lock) return {};
    return with_block(thread_lock.get(),
                      [&](PyObject*) { return under_thread_lock(self, system.get(), system_key.get()); });
}

Ref check_result(bool valid, PyObject* expires_in) noexcept {
    Ref result = Ref::steal(PyDict_New());
    if (!result || PyDict_SetItem(result.get(), str_valid, valid ? Py_True : Py_False) < 0 ||
        PyDict_SetItem(result.get(), str_expires_in, expires_in) < 0) {
        return {};
    }
    return result;
}

// The guarded part of check_token, for a record that tests true.
Ref check_record(PyObject* record) noexcept {
    Ref expires_at = getitem(record, str_expires_at);
    Expiry e;
    if (!expires_at || !expiry_and_now(expires_at.get(), &e)) return {};
    Seconds left;
    if (!remaining(e, &left)) return {};
    Ref whole;
    int positive;
    if (left.obj) {
        whole = Ref::steal(PyNumber_Long(left.obj.get()));
        positive = whole ? PyObject_RichCompareBool(whole.get(), int_0, Py_GT) : -1;
    } else {
        // int() truncates toward zero; datetime differences are far inside long long.
        const long long seconds = static_cast<long long>(left.value);
        whole = Ref::steal(PyLong_FromLongLong(seconds));
        positive = whole ? seconds > 0 : -1;
    }
    if (positive < 0) return {};
    return check_result(positive, positive ? whole.get() : int_0);
}

Ref op_check_token(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref registry = getattr_at(self, str__registry, sites.check_registry);
    Ref system = registry ? call_method_at(registry.get(), str_get, sites.check_get, args[1]) : Ref();
    Ref store = system ? getattr_at(self, str__store, sites.check_store) : Ref();
    Ref data = store ? call_method_at(store.get(), str_load, sites.check_load) : Ref();
    if (!data) return {};
    const int truth = tvx::truth(data.get());
    if (truth < 0) return {};
    if (!truth) {
        data = Ref::steal(PyDict_New());
        if (!data) return {};
    }
    Ref tokens = get_or_empty_dict(data.get(), str_tokens);
    if (!tokens) return {};
    // tokens.get(sys["system_key"]): the method is looked up before the key is read.
    Ref record;
    if (PyDict_CheckExact(tokens.get())) {
        Ref system_key = getitem(system.get(), str_system_key);
        record = system_key ? get_or_none(tokens.get(), system_key.get()) : Ref();
    } else {
        Ref get = getattr(tokens.get(), str_get);
        Ref system_key = get ? getitem(system.get(), str_system_key) : Ref();
        record = system_key ? call(get.get(), system_key.get()) : Ref();
    }
    if (!record) return {};
    const int present = tvx::truth(record.get());
    if (present < 0) return {};
    if (!present) return check_result(false, int_0);
    Ref result = check_record(record.get());
    if (!result && catch_key_or_value_error() > 0) return check_result(false, int_0);
    return result;
}

Ref refresh_system(PyObject* self, PyObject* system) noexcept {
    Ref system_key = getitem(system, str_system_key);
    return system_key ? fetch_for(self, system, system_key.get()) : Ref();
}

Ref op_refresh_token(PyObject* const* args) noexcept {
    Ref registry = getattr(args[0], str__registry);
    Ref system = registry ? call_method(registry.get(), str_get, args[1]) : Ref();
    return system ? refresh_system(args[0], system.get()) : Ref();
}

// Records the outcome of the failure in flight for `system`; false when that fails too (or
// the failure does not derive from Exception and passes through).
[[gnu::cold]] bool record_failure(PyObject* results, PyObject* system) noexcept {
    ErrorState caught;
    int matched;
    {
        Handling handling(caught);
        matched = caught_by(caught, {Global::Exception});
        if (matched < 0) return false;
        if (matched) {
            Ref detail = format(caught.value());
            Ref outcome = detail ? concat(str_refresh_failed, detail.get()) : Ref();
            Ref alias = outcome ? getitem(system, str_alias) : Ref();
            return alias && PyObject_SetItem(results, alias.get(), outcome.get()) == 0;
        }
    }
    caught.restore();
    return false;
}

Ref op_refresh_all(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref results = Ref::steal(PyDict_New());
    Ref registry = results ? getattr(self, str__registry) : Ref();
    Ref systems = registry ? call_method(registry.get(), str_list_all) : Ref();
    Ref iterator = systems ? Ref::steal(PyObject_GetIter(systems.get())) : Ref();
    if (!iterator) return {};
    while (Ref system = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref jwt = refresh_system(self, system.get());
        Ref alias = jwt ? getitem(system.get(), str_alias) : Ref();
        if (alias && PyObject_SetItem(results.get(), alias.get(), str_ok) == 0) continue;
        if (!record_failure(results.get(), system.get())) return {};
    }
    if (PyErr_Occurred()) return {};
    return results;
}

// The guarded part of get_token_by_session.
Ref exchange_session(PyObject* system, PyObject* session_id) noexcept {
    globals::Value httpx = global(Global::httpx);
    Ref post = httpx ? getattr(httpx.get(), str_post) : Ref();
    Ref url = post ? getitem(system, str_url) : Ref();
    Ref url_text = url ? format(url.get()) : Ref();
    Ref endpoint = url_text ? getitem(system, str_token_endpoint) : Ref();
    Ref endpoint_text = endpoint ? format(endpoint.get()) : Ref();
    Ref address = endpoint_text ? concat(url_text.get(), endpoint_text.get()) : Ref();
    Ref body = address ? exchange(post.get(), address.get(), session_id) : Ref();
    Ref jwt = body ? getitem(body.get(), str_jwt) : Ref();
    // A caller must never receive anything but text as a token, None included.
    if (jwt && !PyUnicode_CheckExact(jwt.get())) return raise_not_text(jwt.get());
    return jwt;
}

Ref op_get_token_by_session(PyObject* const* args) noexcept {
    Ref registry = getattr(args[0], str__registry);
    Ref system = registry ? call_method(registry.get(), str_get, args[2]) : Ref();
    if (!system) return {};
    Ref jwt = exchange_session(system.get(), args[1]);
    if (!jwt) return translate_fetch_error(args[2]);
    return jwt;
}

constexpr Param self_param{"self", ParamType::none};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The table of callables: each described once.

// clang-format off
// qualname, parameters (count, then each with the type it must have), return annotation,
// whether the result is tested, documentation text, body.
const CallableDef get_thread_lock_def = {
    "_get_thread_lock", 1, {{"key", ParamType::str}}, "threading.Lock", false, nullptr, op_get_thread_lock};

constexpr CallableDef method_defs[method_count] = {
    {"TokenManager.__init__",             3, {self_param, {"store", ParamType::none},
                                             {"registry", ParamType::none}},
     nullptr, false, texts::init_doc, op_init},
    {"TokenManager._get_session_id",      1, {self_param},
     "str",   true,  nullptr, op_private_get_session_id},
    {"TokenManager.get_session_id",       1, {self_param},
     "str",   true,  texts::get_session_id_doc, op_get_session_id},
    {"TokenManager.token_status",         2, {self_param, {"token_data", ParamType::dict}},
     "str",   false, texts::token_status_doc, op_token_status},
    {"TokenManager._is_valid",            2, {self_param, {"token_data", ParamType::dict}},
     "bool",  false, texts::is_valid_doc, op_is_valid},
    {"TokenManager._fetch_token",         4, {self_param, {"system_key", ParamType::str},
                                             {"url", ParamType::str}, {"endpoint", ParamType::str}},
     "str",   true,  texts::fetch_token_doc, op_fetch_token},
    {"TokenManager.get_token",            2, {self_param, {"alias", ParamType::str}},
     "str",   true,  nullptr, op_get_token},
    {"TokenManager.check_token",          2, {self_param, {"alias", ParamType::str}},
     "dict",  false, texts::check_token_doc, op_check_token},
    {"TokenManager.refresh_token",        2, {self_param, {"alias", ParamType::str}},
     "str",   true,  texts::refresh_token_doc, op_refresh_token},
    {"TokenManager.refresh_all",          1, {self_param},
     "dict",  false, texts::refresh_all_doc, op_refresh_all},
    {"TokenManager.get_token_by_session", 3, {self_param, {"session_id", ParamType::str},
                                             {"alias", ParamType::str}},
     "str",   true,  texts::get_token_by_session_doc, op_get_token_by_session},
};
// clang-format on

namespace {
constexpr bool same_text(const char* a, const char* b) noexcept {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
}  // namespace

// The operations called through the instance index the table by their Method.
static_assert(same_text(method_defs[index(Method::init)].qualname, "TokenManager.__init__"));
static_assert(same_text(method_defs[index(Method::private_get_session_id)].qualname,
                        "TokenManager._get_session_id"));
static_assert(same_text(method_defs[index(Method::get_session_id)].qualname, "TokenManager.get_session_id"));
static_assert(same_text(method_defs[index(Method::token_status)].qualname, "TokenManager.token_status"));
static_assert(same_text(method_defs[index(Method::private_is_valid)].qualname, "TokenManager._is_valid"));
static_assert(same_text(method_defs[index(Method::private_fetch_token)].qualname,
                        "TokenManager._fetch_token"));

bool init_operations(PyObject* open) noexcept {
    Py_XINCREF(open);
    Py_XSETREF(builtin_open, open);
    return true;
}

}  // namespace tvx
