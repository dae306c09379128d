// Cached retrieval: the stored token when it is still valid, else one fetch under the key's
// thread lock and, where the platform has it, an exclusive lock file shared with other processes.
#include "cpython/context.hpp"
#include "cpython/host.hpp"
#include "token_manager/operations.hpp"
#include "token_manager/state.hpp"
#include "token_manager/texts.hpp"

namespace tvx {

namespace {

PyObject* builtin_open = nullptr;  // strong: the built-in open kept from import (state.hpp)

}  // namespace

Ref fetch_for(PyObject* self, PyObject* system, PyObject* system_key) noexcept {
    Ref url = getitem(system, str_url);
    Ref endpoint = url ? getitem(system, str_token_endpoint) : Ref();
    if (!endpoint) return {};
    return call_method(self, str__fetch_token, system_key, url.get(), endpoint.get());
}

namespace {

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
    truth = is_valid_of(self, record.get());
    if (truth <= 0) return truth;
    *jwt = getitem(record.get(), str_jwt);
    return *jwt ? 1 : -1;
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

}  // namespace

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

namespace {
// _get_thread_lock(key), as the module's global names it.
Ref thread_lock_for(PyObject* key) noexcept {
    PyObject* argv[] = {key};
    PyObject* known = peek_global(Global::_get_thread_lock);
    if (known && is_function(known, get_thread_lock_def) && PyUnicode_CheckExact(key)) {
        // The module's own function, remembered, and an argument its parameter test passes:
        // its body at once (it tests no result). Nothing ran since the test.
        globals::CallScope scope;
        return op_get_thread_lock(argv);
    }
    globals::Value lock_for = global(Global::_get_thread_lock);
    if (!lock_for) return {};
    if (is_function(lock_for.get(), get_thread_lock_def))
        return Ref::steal(invoke(get_thread_lock_def, argv));
    return call(lock_for.get(), key);
}
}  // namespace

Ref op_get_token(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref registry = getattr_at(self, str__registry, sites.get_token_registry);
    Ref system = registry ? call_method_at(registry.get(), str_get, sites.get_token_get, args[1]) : Ref();
    Ref system_key = system ? getitem(system.get(), str_system_key) : Ref();
    Ref thread_lock = system_key ? thread_lock_for(system_key.get()) : Ref();
    if (!thread_lock) return {};
    return with_block(thread_lock.get(),
                      [&](PyObject*) { return under_thread_lock(self, system.get(), system_key.get()); });
}

bool init_operations(PyObject* open) noexcept {
    Py_XINCREF(open);
    Py_XSETREF(builtin_open, open);
    return true;
}

}  // namespace tvx
