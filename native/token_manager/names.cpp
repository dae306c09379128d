// The token manager's interned names, constant texts and numbers (see names.hpp).
#include "token_manager/names.hpp"

#include "token_manager/texts.hpp"

namespace tvx {

// Defines the object pointers the other sources read, with the texts and numbers null until
// init_names runs. That function hands the host layer the table of global-name slots, then makes
// the texts, then the numbers and keyword tuples, which pack text objects and so must come last. A
// failure returns false at once and leaves finished objects in place, so a later call resumes with
// them.
TVX_NAMES(TVX_DEFINE_NAME)

PyObject* str_ok = nullptr;
PyObject* str_refresh_failed = nullptr;
PyObject* str_fetch_prefix = nullptr;
PyObject* str_fetch_rejected = nullptr;
PyObject* str_fetch_failed = nullptr;
PyObject* str_lock_prefix = nullptr;
PyObject* str_exchange_module = nullptr;

PyObject* int_0 = nullptr;
PyObject* int_10 = nullptr;
PyObject* int_7200 = nullptr;
PyObject* kwnames_json_timeout = nullptr;
PyObject* kwnames_tzinfo = nullptr;

namespace {
// A filled slot is kept, so a repeated call neither leaks nor replaces the number; on failure the
// slot stays null.
bool make_number(PyObject*& slot, long value) noexcept {
    return slot || (slot = PyLong_FromLong(value));
}
}  // namespace

bool init_names() noexcept {
    static const TextDef defs[] = {
        TVX_NAMES(TVX_TEXT_DEF){&str_ok, texts::refresh_ok},
        {&str_refresh_failed, texts::refresh_failed},
        {&str_fetch_prefix, texts::fetch_prefix},
        {&str_fetch_rejected, texts::fetch_rejected},
        {&str_fetch_failed, texts::fetch_failed},
        {&str_lock_prefix, texts::lock_prefix},
        {&str_exchange_module, texts::exchange_module},
    };
#define TVX_GLOBAL_SLOT(n) &str_##n,
    // Holds the slots' addresses, not their values, since the slots are still empty at the first
    // call. Its order matches enum Global because both expand TVX_GLOBALS.
    static PyObject* const* const global_names[] = {TVX_GLOBALS(TVX_GLOBAL_SLOT)};
#undef TVX_GLOBAL_SLOT
    globals::set_names(global_names, static_cast<unsigned>(Global::count));
    if (!init_host_names() || !make_texts(defs)) return false;
    if (!make_number(int_0, 0) || !make_number(int_10, 10) || !make_number(int_7200, 7200)) return false;
    // The order is a contract with exchange(), which passes the payload and then int_10 as the
    // keyword values.
    if (!kwnames_json_timeout && !(kwnames_json_timeout = PyTuple_Pack(2, str_json, str_timeout)))
        return false;
    return kwnames_tzinfo || (kwnames_tzinfo = PyTuple_Pack(1, str_tzinfo));
}

}  // namespace tvx
