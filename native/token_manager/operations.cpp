// The operations of TokenManager and the lock registry: each body receives bound, type-tested
// arguments (args[0] is the instance for methods) and calls host objects the way the host's
// own code would: attributes looked up afresh, module globals looked up at each use, other
// operations called through the instance.
#include "token_manager/operations.hpp"
#include "cpython/context.hpp"
#include "cpython/host.hpp"
#include "token_manager/state.hpp"
#include "token_manager/texts.hpp"

namespace tvx {

namespace {
// The lock registry's general case, and a key's first lock: `known` is 0 when the key is known
// missing, -1 when it is yet to be tested.
[[gnu::cold, gnu::noinline]] Ref thread_lock_made(PyObject* key, globals::Value locks, int known) noexcept {
    if (known < 0) {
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
}  // namespace

Ref op_get_thread_lock_locked(PyObject* key) noexcept {
    globals::Value locks = global(Global::_thread_locks);
    if (!locks) return {};
    if (PyDict_CheckExact(locks.get()) && PyUnicode_CheckExact(key)) {
        // An exact dict and an exact text key: the membership test and the read back are one
        // lookup, and no host code runs in between.
        Ref lock;
        const int known = dict_get(locks.get(), key, &lock);
        if (known) return known > 0 ? std::move(lock) : Ref();
        return thread_lock_made(key, std::move(locks), 0);
    }
    return thread_lock_made(key, std::move(locks), -1);
}

namespace {
// The lock registered for `key` when reading it runs no host code: `_thread_locks` remembered
// (nothing looked up), an exact dict of exact texts and an exact text key. 1 with the lock, 0
// when that does not hold or the key is new, -1 with an exception set.
int registered_lock(PyObject* key, Ref* out) noexcept {
#ifdef TVX_TEXT_KEYS_WATCHED
    globals::Value locks = globals::memory::recall(static_cast<unsigned>(Global::_thread_locks));
    if (!locks || !PyDict_CheckExact(locks.get()) || !PyUnicode_CheckExact(key) ||
        !text_keys_only_watched(locks.get())) {
        return 0;
    }
    return dict_get(locks.get(), key, out);
#else
    (void)key;
    (void)out;
    return 0;
#endif
}
}  // namespace

Ref op_get_thread_lock(PyObject* const* args) noexcept {
    globals::Value mutex = global(Global::_thread_locks_mutex);
    if (!mutex) return {};
    return with_block_or_read(
        mutex.get(), [&](Ref* out) { return registered_lock(args[0], out); },
        [&](PyObject*) { return op_get_thread_lock_locked(args[0]); });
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

namespace {
// left > REFRESH_THRESHOLD, as the host compares them.
int above_threshold(const Seconds& left) noexcept {
    // An exact int remembered: the comparison reads it and runs nothing, so it needs no
    // reference.
    PyObject* known = peek_global(Global::REFRESH_THRESHOLD);
    if (known && PyLong_CheckExact(known) && !left.obj) return greater(left, known);
    globals::Value threshold = global(Global::REFRESH_THRESHOLD);
    return threshold ? greater(left, threshold.get()) : -1;
}
}  // namespace

// The token state of a record: one of the module's own texts (borrowed: they live as long as
// the module), or null with an exception set. KeyError and ValueError (and their subclasses)
// are left to the caller's guard.
PyObject* token_state(PyObject* record) noexcept {
#ifdef Py_GIL_DISABLED
    Ref expires_at = getitem(record, str_expires_at);  // KeyError when there is none
    PyObject* text = expires_at.get();
#else
    // From an exact dict, borrowed: expiry_and_now holds it before anything can run.
    Ref expires_at;
    PyObject* text = PyDict_CheckExact(record) ? PyDict_GetItemWithError(record, str_expires_at) : nullptr;
    if (!text && !PyErr_Occurred()) {
        expires_at = getitem(record, str_expires_at);  // KeyError when there is none
        text = expires_at.get();
    }
#endif
    if (!text) return nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    // The exact time left against a one-digit int threshold: both comparisons are of doubles,
    // as greater() makes them, and nothing runs.
    PyObject* known = peek_global(Global::REFRESH_THRESHOLD);
    double seconds;
    if (known && PyLong_CheckExact(known) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(known)) &&
        exact_time_left(text, &seconds)) {
        const auto threshold =
            static_cast<double>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(known)));
        if (seconds > threshold) return str_valid;
        return seconds > 0 ? str_needs_refresh : str_expired;
    }
#endif
    Expiry e;
    Seconds left;
    if (!expiry_and_now(text, &e) || !remaining(e, &left)) return nullptr;
    int above = above_threshold(left);
    if (above < 0) return nullptr;
    if (above) return str_valid;
    above = greater(left, int_0);
    if (above < 0) return nullptr;
    return above ? str_needs_refresh : str_expired;
}

Ref op_token_status(PyObject* const* args) noexcept {
    PyObject* state = token_state(args[1]);
    if (!state && catch_key_or_value_error() > 0) return Ref::borrow(str_expired);
    return Ref::borrow(state);
}

namespace {
// state == "valid", as _is_valid compares it.
Ref is_valid_state(Ref state) noexcept {
    if (!state) return {};
    if (PyUnicode_CheckExact(state.get())) {
        // Two exact texts: == is their comparison, which cannot fail.
        const bool equal = state.get() == str_valid || PyUnicode_Compare(state.get(), str_valid) == 0;
        return Ref::borrow(equal ? Py_True : Py_False);
    }
    return Ref::steal(PyObject_RichCompare(state.get(), str_valid, Py_EQ));
}
}  // namespace

Ref op_is_valid(PyObject* const* args) noexcept {
    return is_valid_state(call_operation(args[0], str_token_status, Method::token_status, args[1]));
}

namespace {
// That self._is_valid and self.token_status were last found to be the module's own (both_own).
Answered own_state_methods;
}  // namespace

// When self._is_valid and the self.token_status it calls are both the module's own functions,
// the state is computed here: the same two lookups, the parameter test of _is_valid (which
// token_status's repeats) and the same comparison, without the two calls in between.
namespace {
// Whether self._is_valid and self.token_status are the module's own functions, both answered
// by the lookups' memory: nothing is read and nothing runs.
bool both_own(PyObject* self) noexcept {
    if (still_answered(own_state_methods, self)) return true;
    LookupSite& is_valid_site = operation_sites[index(Method::private_is_valid)];
    PyObject* known = remembered_method(self, str__is_valid, is_valid_site);
    if (!known || !is_function(known, method_defs[index(Method::private_is_valid)])) return false;
    LookupSite& status_site = operation_sites[index(Method::token_status)];
    known = remembered_method(self, str_token_status, status_site);
    if (!known || !is_function(known, method_defs[index(Method::token_status)])) return false;
    keep_answered(own_state_methods, self, is_valid_site, status_site);
    return true;
}
}  // namespace

int is_valid_of(PyObject* self, PyObject* record) noexcept {
    if (PyDict_CheckExact(record) && both_own(self)) {
        PyObject* state = token_state(record);
        if (state) return state == str_valid;
        const int expired = catch_key_or_value_error();
        return expired > 0 ? 0 : -1;
    }
    Ref is_valid;
    const int unbound =
        get_method(self, str__is_valid, operation_sites[index(Method::private_is_valid)], &is_valid);
    if (unbound < 0) return -1;
    PyObject* argv[] = {self, record};
    Ref valid;
    if (unbound && is_function(is_valid.get(), method_defs[index(Method::private_is_valid)]) &&
        PyDict_CheckExact(record)) {
        Ref status;
        const int direct =
            get_method(self, str_token_status, operation_sites[index(Method::token_status)], &status);
        if (direct < 0) return -1;
        if (direct && is_function(status.get(), method_defs[index(Method::token_status)])) {
            PyObject* state = token_state(record);
            if (state) return state == str_valid;  // token_state gives one of its own texts
            const int expired = catch_key_or_value_error();
            return expired > 0 ? 0 : -1;
        }
        valid = is_valid_state(Ref::steal(direct ? PyObject_Vectorcall(status.get(), argv, 2, nullptr)
                                                 : PyObject_Vectorcall(status.get(), argv + 1, 1, nullptr)));
    } else if (!unbound) {
        valid = Ref::steal(PyObject_Vectorcall(is_valid.get(), argv + 1, 1, nullptr));
    } else if (is_function(is_valid.get(), method_defs[index(Method::private_is_valid)])) {
        valid = Ref::steal(invoke(method_defs[index(Method::private_is_valid)], argv));
    } else {
        valid = Ref::steal(PyObject_Vectorcall(is_valid.get(), argv, 2, nullptr));
    }
    return valid ? PyObject_IsTrue(valid.get()) : -1;
}

Ref op_fetch_token(PyObject* const* args) noexcept {
    Ref session_id = call_method(args[0], str_get_session_id);
    if (!session_id) return {};
    Ref jwt = fetch_and_save(args[0], args[1], args[2], args[3], session_id.get());
    if (!jwt) return translate_fetch_error(args[1]);
    return jwt;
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

}  // namespace tvx
