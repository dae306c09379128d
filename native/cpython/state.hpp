// What the CPython layer keeps between calls: every process-wide variable and function-local
// static of native/cpython/, in one list. The token manager's own are in
// token_manager/state.hpp. Nothing here is per interpreter: the module refuses a second one.
//
// Access: "exec" is written only while the module's import runs (the import lock serialises
// it, and the import publishes it to other threads); "GIL" is read and written with the GIL
// held (on free-threaded builds: never written after the import); "once" is made at first use
// under C++'s thread-safe static initialisation.
//
// Each entry: what (file) -- what it holds; when it is made / dropped; how threads reach it.
//
// host.cpp
//  - str_get, str_acquire, str_release, str_locked, str___enter__, str___exit__ (TVX_HOST_NAMES),
//    str_empty, str_return -- strong; init_host_names() at exec / never; exec, then read.
//  - datetime_type, timezone_type -- borrowed (the datetime module lives as long); the module
//    body at exec / never; exec, then read.
//  - datetime_now, datetime_now_impl -- strong; the first exec / never; exec, then read.
// context.cpp
//  - detail::host_lock_type, detail::host_lock_layout; lock_acquire, lock_release, lock_locked
//    (anonymous namespace: each a descriptor and its vectorcall entry) -- strong;
//    learn_lock_type() at exec, from the first lock only / never; exec, then read.
//  - mro_getter, a function-local static of type_mro() (free-threaded builds only) -- a C
//    function of the type type; once, at first use / never; once, then read.
// globals.cpp
//  - names, name_count (anonymous namespace) -- borrowed: the layer above's table of name
//    slots; set_names() at exec / never; exec, then read.
//  - detail::namespace_dict, detail::builtins_dict -- strong; set_namespace() at each
//    successful exec / replaced by the next; exec, then read.
// The remembered globals: exactly one of these files is compiled (globals.hpp chooses).
//  - globals_tagged.hpp: memory::entries -- borrowed values and the dicts' version tags; each
//    lookup / rebind(); GIL.
//  - globals_watched.hpp: memory::entries, watcher, forget_count -- borrowed values; each
//    lookup / the dict watcher, before any change to either dict; GIL.
//  - globals_per_thread.hpp: memory::watcher, dict_changes -- exec / never; dict_changes is
//    atomic. memory::mine -- each thread's own ThreadEntries (strong references), made at its
//    first call, dropped with its thread state (a capsule in the thread state dict owns it);
//    per-thread copy.
//  - globals_uncached.hpp: nothing.
// function.cpp
//  - FunctionType, function_members, function_getset -- the static type and its tables;
//    function_type_ready() at exec / never; exec, then read. (A function object's __doc__ and
//    __module__ belong to the object: GIL, or its critical section on free-threaded builds.)
// lookup.hpp, lookup.cpp
//  - each LookupSite (declared where it is used: token_manager/state.hpp lists them) --
//    strong (the instance dict compared by identity only); each lookup that differs replaces
//    it / never; GIL (3.10 and, with the GIL, 3.13 and later: empty elsewhere).
//  - detail::type_changes, detail::instance_changes -- counts advanced by the type watcher and
//    the instance-dict watcher; GIL. type_watcher, dict_watcher, detail::instance_memory_off
//    (anonymous namespace) -- made at the first lookup that could remember / never; GIL.
#pragma once
