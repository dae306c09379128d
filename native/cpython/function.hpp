// The module's own callable type: descriptor binding, vectorcall, argument binding, the
// parameter type test, the return test and the misuse messages. Knows nothing about tokens.
#pragma once

#include "cpython/globals.hpp"
#include "cpython/ref.hpp"

namespace tvx {

inline constexpr int max_params = 4;

enum class ParamType : unsigned char { none, str, dict };

struct Param {
    const char* name;
    ParamType type;  // tested at call; the annotation is the checked type's name
};

// An operation's body: receives its arguments bound in parameter order and already tested;
// returns a new reference, or empty with an exception set.
using Body = Ref (*)(PyObject* const* args);

// One callable, described once.
struct CallableDef {
    const char* qualname;  // __name__ is its last component
    int nparams;
    Param params[max_params];
    const char* return_annotation;  // nullptr: none
    bool test_result;               // the result must be exactly str or None
    const char* doc;                // nullptr: __doc__ is None
    Body body;
};

// The callable's __name__, as the boundary's messages name it.
const char* callable_name(const CallableDef& def) noexcept;

// Readies the function type under `type_name` (the module's name, then "function"), which
// must outlive the process; once per process. False with an exception set.
bool function_type_ready(const char* type_name) noexcept;

// A new function object for `def`, whose __module__ is `module_name`.
Ref function_new(const CallableDef& def, PyObject* module_name) noexcept;

namespace detail {
// The function type, and the start of its objects' layout.
extern PyTypeObject function_type;
struct FunctionHead {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const CallableDef* def;
};
}  // namespace detail

// Whether obj is a function object made from `def`.
inline bool is_function(PyObject* obj, const CallableDef& def) noexcept {
    return Py_IS_TYPE(obj, &detail::function_type) &&
           reinterpret_cast<detail::FunctionHead*>(obj)->def == &def;
}

namespace detail {
[[gnu::cold, gnu::noinline]] PyObject* raise_bad_type(const Param& param, PyObject* arg) noexcept;
[[gnu::cold, gnu::noinline]] PyObject* raise_bad_result(PyObject* result) noexcept;

inline PyTypeObject* tested_type(ParamType type) noexcept {
    return type == ParamType::str ? &PyUnicode_Type : &PyDict_Type;
}
}  // namespace detail

// Calls the callable of `def` with bound arguments, exactly as a call through its function
// object would: parameter type test, body, return test. New reference or NULL. Inline, so that
// a caller that names its table entry tests only the parameters that entry has.
inline PyObject* invoke(const CallableDef& def, PyObject* const* args) noexcept {
    globals::CallScope scope;
    for (int i = 0; i < def.nparams; ++i) {
        const Param& p = def.params[i];
        if (p.type != ParamType::none && Py_TYPE(args[i]) != detail::tested_type(p.type)) {
            return detail::raise_bad_type(p, args[i]);
        }
    }
    PyObject* result = def.body(args).release();
    if (result && def.test_result && !PyUnicode_CheckExact(result) && result != Py_None) {
        return detail::raise_bad_result(result);
    }
    return result;
}

}  // namespace tvx
