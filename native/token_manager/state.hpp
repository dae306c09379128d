// What the token manager keeps between calls: every process-wide variable and function-local
// static of native/token_manager/, in one list (the CPython layer's are in cpython/state.hpp;
// the access words are defined there). Everything a TokenManager instance keeps lives in the
// instance and its store, in Python objects, not here.
//
// names.cpp
//  - str_<name> (TVX_NAMES), str_ok, str_refresh_failed, str_fetch_prefix, str_fetch_rejected,
//    str_fetch_failed, str_lock_prefix, str_exchange_module, int_0, int_10, int_7200,
//    kwnames_json_timeout, kwnames_tzinfo -- strong; init_names() at exec / never; exec, then
//    read.
//  - defs, global_names (function-local statics of init_names()) -- constant tables.
// module.cpp (anonymous namespace)
//  - recorded_interpreter -- the interpreter's id; the first exec / never; exec, then read.
//  - recorded_module -- strong; exec / dropped by a failed module body; exec, then read.
//  - reset_lock_registry_def, module_slots, module_def -- constant tables.
// retrieval.cpp
//  - builtin_open (anonymous namespace) -- strong; init_operations() at each exec / replaced
//    by the next; exec, then read.
// callables.cpp
//  - operation_sites (self.<operation>) and `sites` below -- LookupSite, see cpython/state.hpp.
//  - method_defs, get_thread_lock_def -- the constant table of callables.
// operations.cpp
//  - own_state_methods (anonymous namespace): that self._is_valid and self.token_status were
//    last found to be the module's own -- Answered, see cpython/lookup.hpp (a strong reference
//    to the type); each such finding / never; GIL (kept only with the type-level memory).
// expiry.cpp
//  - parsed, parsed_next (anonymous namespace): the expiry texts parsed last -- copies of
//    bytes; each parse / never; GIL, and on free-threaded builds a per-thread copy.
//  - last_text, last_us (anonymous namespace, GIL builds only): the expiry text read last --
//    strong; each read of another text replaces it / never; GIL.
//
// The module's Python-level state (the lock registry `_thread_locks` and its mutex, the
// settings REFRESH_THRESHOLD and MAX_JWT_TTL, the imported modules) lives in the module
// namespace, where Python code sees and may replace it.
#pragma once

#include "cpython/host.hpp"
#include "cpython/lookup.hpp"

namespace tvx {

// The remembered lookups of the operations (LookupSite, cpython/lookup.hpp), one per place that
// looks an attribute or method up: empty except on 3.10 and, with the GIL, 3.13 and later.
struct OperationSites {
    LookupSite stored_store, stored_load;                           // stored_jwt: self._store, .load()
    LookupSite get_token_registry, get_token_get;                   // get_token: self._registry, .get()
    LookupSite check_registry, check_get, check_store, check_load;  // check_token: all four
};
extern OperationSites sites;

}  // namespace tvx
