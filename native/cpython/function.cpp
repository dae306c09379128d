// The module's own callable type (see function.hpp).
#include "cpython/function.hpp"

#include "cpython/globals.hpp"
#include "cpython/host.hpp"
#include "cpython/texts.hpp"

#include <cstddef>
#include <cstring>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

namespace tvx {

namespace {

// Gives native functions a Python callable object built from a static CallableDef.
// function_type_ready has to succeed before function_new builds objects of the type. A call enters
// through the vectorcall pointer in the object's head, has its arguments bound to parameter order,
// directly or by keyword, and goes on to invoke, which tests types and runs the body. The tuple of
// interned names follows the order of def.params and serves both keyword binding and the signature
// built for inspect. Attribute access works on the object's own fields, of which __module__ and
// __doc__ can change after creation.
struct FunctionObject {
    detail::FunctionHead head;
    PyObject* names;        // strong: tuple of the interned parameter names
    PyObject* name;         // strong
    PyObject* qualname;     // strong
    PyObject* module;       // strong
    PyObject* doc;          // strong
    PyObject* annotations;  // strong: dict of texts, "return" last
};

// Every type other than str yields "dict", ParamType::none included, so callers rule out none
// first, as function_new and invoke do.
const char* param_type_name(ParamType type) noexcept {
    return type == ParamType::str ? "str" : "dict";
}

// Cold paths of the boundary, kept out of the call path.
[[gnu::cold, gnu::noinline]] PyObject* raise_bad_count(const CallableDef& def, Py_ssize_t given) noexcept {
    raise_format(PyExc_TypeError, texts::bad_arg_count, callable_name(def), "exactly",
                 static_cast<Py_ssize_t>(def.nparams), def.nparams == 1 ? "" : "s", given);
    return nullptr;
}

}  // namespace

namespace detail {
// invoke compares types exactly, so an instance of a str or dict subclass lands here too. It gets
// a message of its own, because saying that a str was expected would puzzle someone who passed a
// kind of str.
PyObject* raise_bad_type(const Param& param, PyObject* arg) noexcept {
    PyTypeObject* expected = tested_type(param.type);
    const char* got = Py_TYPE(arg)->tp_name;
    if (PyObject_TypeCheck(arg, expected)) {
        raise_format(PyExc_TypeError, texts::bad_arg_subtype, param.name, param_type_name(param.type), got,
                     param_type_name(param.type));
    } else {
        raise_format(PyExc_TypeError, texts::bad_arg_type, param.name, param_type_name(param.type), got);
    }
    return nullptr;
}

// Consumes the reference to result. The type name is formatted before the release, since dropping
// the last reference may free the object and, with it, its type.
PyObject* raise_bad_result(PyObject* result) noexcept {
    raise_format(PyExc_TypeError, texts::bad_result_type, "str", Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return nullptr;
}
}  // namespace detail

namespace {

// Index of the parameter named `key`, or -1.
int find_param(FunctionObject* f, PyObject* key) noexcept {
    const int n = f->head.def->nparams;
    for (int i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(f->names, i) == key) return i;  // interned: the usual case
    }
    // An equal name can still be a different object, for example a key built at run time and
    // passed through **kwargs, so the texts are compared once identity has failed for all
    // parameters. The check for str comes first because PyUnicode_Compare accepts nothing else.
    for (int i = 0; i < n; ++i) {
        if (PyUnicode_Check(key) && PyUnicode_Compare(PyTuple_GET_ITEM(f->names, i), key) == 0) return i;
    }
    return -1;
}

// Expects nargs to be at most def.nparams, which function_vectorcall has checked; the copy into
// bound relies on it to stay within the array.
[[gnu::noinline]] PyObject* call_with_keywords(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) noexcept {
    const CallableDef& def = *f->head.def;
    // Borrowed references, kept alive by the caller for the length of the call. Null marks a
    // parameter not yet filled, which both the duplicate test and the final scan for gaps depend
    // on.
    PyObject* bound[max_params] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const int i = find_param(f, key);
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, texts::unexpected_keyword, callable_name(def), key);
            return nullptr;
        }
        if (bound[i]) {
            PyErr_Format(PyExc_TypeError, texts::multiple_values, callable_name(def), key);
            return nullptr;
        }
        // Keyword values follow the positional ones in args. For f(a, y=b), nargs is 1 and kwnames
        // is ("y",), so k = 0 reads b from args[1].
        bound[i] = args[nargs + k];
    }
    // Each keyword has by now filled an empty place of its own or ended the call with an error, so
    // a surplus is impossible and only gaps are left to find.
    for (int i = 0; i < def.nparams; ++i) {
        if (!bound[i]) return raise_bad_count(def, i);
    }
    return invoke(def, bound);
}

// PyVectorcall_NARGS strips the flag bit that callers may set in nargsf. Too many positionals are
// refused before the paths split, which protects the fixed array of the keyword path. Without
// keywords, args is already in parameter order and is handed to invoke uncopied.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    const CallableDef& def = *f->head.def;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > def.nparams) return raise_bad_count(def, nargs);
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) {
        if (nargs != def.nparams) return raise_bad_count(def, nargs);
        return invoke(def, args);
    }
    return call_with_keywords(f, args, nargs, kwnames);
}

// Binding as for host functions: through the class the function itself, through an
// instance a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Visits every Python reference the object owns. __module__ and __doc__ accept any object and the
// annotations dict can be changed, so a function can become part of a cycle. The def is no Python
// object, and a static type is not visited by its instances.
int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->names);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    return 0;
}

// Shared by the collector and function_dealloc. Py_CLEAR nulls each field before releasing it, so
// a second run finds nothing left to release.
int function_clear(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->names);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    return 0;
}

// Untracking comes first, so that a collection started by one of the releases does not traverse a
// half-cleared object.
void function_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* function_repr(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat(texts::function_repr, f->qualname, self);
}

// Hands out the dict itself, not a copy: changes a caller makes to it show up in the next
// __signature__.
PyObject* function_get_annotations(PyObject* self, void*) noexcept {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->annotations);
}

// inspect.signature() reads this: every parameter positional-or-keyword, no defaults.
PyObject* function_get_signature(PyObject* self, void*) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter) return nullptr;
    // Each step runs only if the one before succeeded, so no call is made with an exception set,
    // and testing the last Ref covers the whole chain.
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    Ref empty = kind ? Ref::steal(PyObject_GetAttrString(parameter.get(), "empty")) : Ref();
    Ref params = empty ? Ref::steal(PyList_New(0)) : Ref();
    if (!params) return nullptr;
    for (int i = 0; i < f->head.def->nparams; ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->names, i);
        Ref ann;
        if (dict_get(f->annotations, name, &ann) < 0) return nullptr;
        // A parameter without an entry in the dict, because it is untested or the entry was
        // deleted, gets Parameter.empty, which inspect reads as no annotation.
        Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "annotation", ann ? ann.get() : empty.get()));
        Ref args = kwargs ? Ref::steal(PyTuple_Pack(2, name, kind.get())) : Ref();
        Ref p = args ? Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get())) : Ref();
        if (!p || PyList_Append(params.get(), p.get()) < 0) return nullptr;
    }
    // Held: __annotations__ is the caller's to change, from another thread too.
    Ref ret;
    // Parameter.empty also stands in for a missing return annotation, as inspect uses the same
    // marker for Signature.empty.
    if (dict_get(f->annotations, str_return, &ret) < 0) return nullptr;
    Ref signature = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, params.get()));
    Ref kwargs =
        args ? Ref::steal(Py_BuildValue("{s:O}", "return_annotation", ret ? ret.get() : empty.get())) : Ref();
    if (!kwargs) return nullptr;
    return PyObject_Call(signature.get(), args.get(), kwargs.get());
}

// __module__ and __doc__ behave as a Python function's: writable, and None once deleted.
// Read and written inside the object's critical section: two threads setting the field at once
// would otherwise both release the old value, and a reader could take a value being released.
PyObject* function_get_field(PyObject* self, void* offset) noexcept {
    // The getset table passes the field's byte offset as the closure pointer, so one getter and
    // one setter serve both fields.
    PyObject** slot =
        reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + reinterpret_cast<size_t>(offset));
    PyObject* value;
    TVX_BEGIN_CRITICAL_SECTION(self);
    // The new reference is taken inside the section; afterwards a writer may release the slot's
    // own reference without harming the value returned.
    value = Py_NewRef(*slot ? *slot : Py_None);
    TVX_END_CRITICAL_SECTION();
    return value;
}

// A null value means deletion: the slot becomes null, which function_get_field reports as None.
// Any object is accepted.
int function_set_field(PyObject* self, PyObject* value, void* offset) noexcept {
    PyObject** slot =
        reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + reinterpret_cast<size_t>(offset));
    PyObject* old;
    TVX_BEGIN_CRITICAL_SECTION(self);
    old = *slot;
    *slot = Py_XNewRef(value);
    TVX_END_CRITICAL_SECTION();
    Py_XDECREF(old);  // outside the section: releasing can run code
    return 0;
}

#if PY_VERSION_HEX >= 0x030C0000
constexpr int member_object = Py_T_OBJECT_EX;
constexpr int member_readonly = Py_READONLY;
#else
constexpr int member_object = T_OBJECT_EX;
constexpr int member_readonly = READONLY;
#endif

// Read-only, so these two fields keep their values from function_new on and are read without the
// critical section that the writable ones need.
PyMemberDef function_members[] = {
    {"__name__", member_object, offsetof(FunctionObject, name), member_readonly, nullptr},
    {"__qualname__", member_object, offsetof(FunctionObject, qualname), member_readonly, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A null setter keeps __annotations__ and __signature__ from being assigned, though the
// annotations dict itself stays mutable.
PyGetSetDef function_getset[] = {
    {"__module__", function_get_field, function_set_field, nullptr,
     reinterpret_cast<void*>(offsetof(FunctionObject, module))},
    {"__doc__", function_get_field, function_set_field, nullptr,
     reinterpret_cast<void*>(offsetof(FunctionObject, doc))},
    {"__annotations__", function_get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// A static type's header as the host's own macro lays it out (its fields differ on free-threaded
// builds); every other field is set below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject detail::function_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, head.vectorcall);
    t.tp_repr = function_repr;
    // Calls arriving with a tuple and a dict are converted and sent through the same vectorcall
    // pointer, so both routes bind and test arguments alike.
    t.tp_call = PyVectorcall_Call;
    // The method descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without creating
    // a bound method, which must stay equivalent to what function_descr_get gives.
    // Py_TPFLAGS_BASETYPE is left out, so there are no subclasses and the exact type test in
    // is_function is enough.
    t.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    return t;
}();
#pragma GCC diagnostic pop

// For "Box.run" this gives "run"; a name without a dot is returned whole. The result points into
// def.qualname and is not a copy.
const char* callable_name(const CallableDef& def) noexcept {
    const char* dot = std::strrchr(def.qualname, '.');
    return dot ? dot + 1 : def.qualname;
}

// The pointer is stored as tp_name, not copied, and a name already set by an earlier call is kept.
bool function_type_ready(const char* type_name) noexcept {
    if (!detail::function_type.tp_name) detail::function_type.tp_name = type_name;
    return PyType_Ready(&detail::function_type) == 0;
}

// The object keeps the address of def, so def must outlive it. Until the object is allocated, Refs
// own all the parts, and an early return releases them.
Ref function_new(const CallableDef& def, PyObject* module_name) noexcept {
    Ref names = Ref::steal(PyTuple_New(def.nparams));
    Ref annotations = Ref::steal(PyDict_New());
    if (!names || !annotations) return {};
    for (int i = 0; i < def.nparams; ++i) {
        PyObject* name = PyUnicode_InternFromString(def.params[i].name);
        if (!name) return {};
        // The tuple takes over the reference, so name is only borrowed from here on and needs no
        // release on the error paths below.
        PyTuple_SET_ITEM(names.get(), i, name);
        if (def.params[i].type != ParamType::none) {
            Ref ann = text(param_type_name(def.params[i].type));
            if (!ann || PyDict_SetItem(annotations.get(), name, ann.get()) < 0) return {};
        }
    }
    // Added after the parameters, because a dict keeps insertion order and "return" is to come
    // last.
    if (def.return_annotation) {
        Ref ann = text(def.return_annotation);
        if (!ann || PyDict_SetItem(annotations.get(), str_return, ann.get()) < 0) return {};
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(callable_name(def)));
    Ref qualname = name ? text(def.qualname) : Ref();
    Ref doc = qualname ? (def.doc ? text(def.doc) : Ref::borrow(Py_None)) : Ref();
    if (!doc) return {};
    // Everything else that can fail is done by now. The new object's fields are uninitialised, so
    // no step between here and tracking may return early.
    auto* f = PyObject_GC_New(FunctionObject, &detail::function_type);
    if (!f) return {};
    f->head.vectorcall = function_vectorcall;
    f->head.def = &def;
    f->names = names.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_NewRef(module_name);
    f->doc = doc.release();
    f->annotations = annotations.release();
    // Tracked only once every field is set, since a collection may call function_traverse from
    // this point on.
    PyObject_GC_Track(f);
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000
    // Threads calling the function at once then do not all write its reference count (3.14t;
    // 3.13t gives the host's own functions this treatment but offers it to no extension).
    PyUnstable_Object_EnableDeferredRefcount(reinterpret_cast<PyObject*>(f));
#endif
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace tvx
