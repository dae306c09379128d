// The with statement and the host's lock type (see context.hpp).
#include "cpython/context.hpp"

#include "cpython/compat.hpp"
#include "cpython/texts.hpp"

#include <cstring>
#include <thread>
#include <utility>

namespace tvx {

PyTypeObject* detail::host_lock_type = nullptr;
compat::LockLayout detail::host_lock_layout = compat::LockLayout::unknown;  // LOCK_LAYOUT, if known

namespace {
PyObject* empty_args = nullptr;  // strong: (), for methods that take their arguments as a tuple

// The host lock's methods, found on its type at import, with their vectorcall entries: calling
// those directly skips the dispatch of a call through the descriptor object. On a type whose
// methods cannot be replaced (immutable), the C function behind a method is called at once when
// it takes no arguments or a tuple and keywords, as the descriptor would call it for a lock of
// that type: without the descriptor's dispatch, and (for the tuple) without the vectorcall's.
struct LockMethod {
    PyObject* descr = nullptr;  // strong, or null
    vectorcallfunc vectorcall = nullptr;
    PyCFunction direct = nullptr;  // the C function, or null
    int flags = 0;                 // its calling convention

    bool learn(PyObject* found, PyObject* lock) noexcept {
        if (!PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) return false;
        Py_INCREF(found);
        descr = found;
        vectorcall = PyVectorcall_Function(found);
        learn_function(lock);
        return true;
    }
    // The C function, read (public API) from the method bound to a lock of the type.
    void learn_function(PyObject* lock) noexcept {
        PyTypeObject* type = Py_TYPE(lock);
        descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
        if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) || !get) return;
        Ref bound = Ref::steal(get(descr, lock, reinterpret_cast<PyObject*>(type)));
        if (!bound || !PyCFunction_Check(bound.get()) || PyCFunction_GetSelf(bound.get()) != lock) {
            PyErr_Clear();
            return;
        }
        const int found_flags = PyCFunction_GetFlags(bound.get());
        if (found_flags != METH_NOARGS && found_flags != (METH_VARARGS | METH_KEYWORDS)) return;
        if (found_flags != METH_NOARGS && !empty_args && !(empty_args = PyTuple_New(0))) {
            PyErr_Clear();
            return;
        }
        flags = found_flags;
        direct = PyCFunction_GetFunction(bound.get());
    }
    // descr(lock): the method called with the lock first.
    Ref operator()(PyObject* lock) const noexcept {
        if (direct) {
            if (flags == METH_NOARGS) return Ref::steal(direct(lock, nullptr));
            auto with_keywords =
                reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(direct));
            return Ref::steal(with_keywords(lock, empty_args, nullptr));
        }
        if (vectorcall) return Ref::steal(vectorcall(descr, &lock, 1, nullptr));
        return call(descr, lock);
    }
};

LockMethod lock_acquire;  // lock.acquire
LockMethod lock_enter;    // lock.__enter__: acquire() itself up to 3.14, a method without arguments on 3.15
LockMethod lock_release;  // lock.release, the same function as lock.__exit__
LockMethod lock_locked;   // lock.locked, or none (then the lock is tried blind)

// How often a lock found taken is tried again before the thread waits for it for real. With 32
// threads on one key of a busy machine, 16 tries let a convoy form now and then on 3.13.0 (the
// holder switched out by the system, not only by the GIL); a thread behind a fetch in flight
// still parks within a fraction of a millisecond.
constexpr int lock_retries = 64;

}  // namespace

void learn_lock_type(PyObject* lock) noexcept {
    if (detail::host_lock_type) return;
    PyTypeObject* type = Py_TYPE(lock);
    Ref acquire, release;
    if (type_attribute(type, str_acquire, &acquire) <= 0 ||
        type_attribute(type, str_release, &release) <= 0 ||
        !PyType_HasFeature(Py_TYPE(acquire.get()), Py_TPFLAGS_METHOD_DESCRIPTOR) ||
        !PyType_HasFeature(Py_TYPE(release.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        PyErr_Clear();
        return;  // not the lock we know: every lock goes through the general path
    }
    lock_acquire.learn(acquire.get(), lock);
    // The with statement's own way in, which takes no arguments to parse where it is a method
    // of its own.
    Ref enter;
    const int enters = type_attribute(type, str___enter__, &enter);
    if (enters < 0) PyErr_Clear();
    if (enters <= 0 || !lock_enter.learn(enter.get(), lock)) lock_enter.learn(acquire.get(), lock);
    lock_release.learn(release.get(), lock);
    // locked() tells a free lock without acquire()'s argument parsing, which costs more than
    // the rest of an uncontended acquire().
    Ref locked;
    const int found = type_attribute(type, str_locked, &locked);
    if (found < 0) PyErr_Clear();
    if (found > 0) lock_locked.learn(locked.get(), lock);
    detail::host_lock_layout = compat::lock_layout(type);
    Py_INCREF(type);
    detail::host_lock_type = type;
}

// Takes a lock of the known type. Under the GIL a lock found taken is most often held by a
// thread switched out in the middle of a short call and waiting for the GIL: parking at once
// would make every later release pay for a wake-up that cannot make progress (a convoy). So the
// lock is tried again after giving the GIL (without a GIL, the CPU) up briefly, a bounded number
// of times; only then does the thread wait for real, through acquire(), with the GIL released
// and no CPU spent, as it does behind a fetch in flight. True, or empty with an exception set.
namespace {
[[gnu::noinline]] Ref acquire_with_retries(PyObject* lock) noexcept {
    using detail::host_lock_layout;
    for (int tries = 0;; ++tries) {
        if (host_lock_layout != compat::LockLayout::unknown) {
            if (compat::try_acquire(lock, host_lock_layout)) return Ref::borrow(Py_True);
        } else if (lock_locked.descr) {
            // Under the GIL nothing runs between the two calls, so a free lock is taken at once;
            // without a GIL, one taken in between is waited for.
            Ref locked = lock_locked(lock);
            if (!locked) return {};
            if (locked.get() == Py_False) return lock_enter(lock);
        } else {
            Ref taken = call(lock_acquire.descr, lock, Py_False);
            if (!taken || taken.get() != Py_False) return taken;
        }
        if (tries == lock_retries) return lock_enter(lock);
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::yield();
        Py_END_ALLOW_THREADS
    }
}
}  // namespace

Ref detail::acquire_patiently(PyObject* lock) noexcept {
    if (host_lock_layout == compat::LockLayout::unknown && lock_locked.direct) {
        // The first try, on its own: most often the lock is free.
        Ref locked = lock_locked(lock);
        if (!locked) return {};
        if (locked.get() == Py_False) return lock_enter(lock);
    }
    return acquire_with_retries(lock);
}

bool detail::release_host_lock(PyObject* lock) noexcept {
    return static_cast<bool>(lock_release(lock));
}

void detail::release_host_lock_with_error(PyObject* lock) noexcept {
    ErrorState err;
    {
        Handling handling(err);
        if (!compat::release_locked(lock, host_lock_layout) && !lock_release(lock)) return;
    }
    err.restore();
}

int detail::host_lock_free(PyObject* lock) noexcept {
    if (!lock_locked.descr) return 0;
    Ref locked = lock_locked(lock);
    if (!locked) return -1;
    return locked.get() == Py_False;
}

Ref Context::enter(PyObject* manager) noexcept {
    PyTypeObject* type = Py_TYPE(manager);
    // The with statement finds both methods on the type, __exit__ first.
    Ref exit_descr, enter_descr;
    int found = type_attribute(type, str___exit__, &exit_descr);
    if (found <= 0) {
        if (found == 0) PyErr_SetObject(PyExc_AttributeError, str___exit__);
        return {};
    }
    found = type_attribute(type, str___enter__, &enter_descr);
    if (found <= 0) {
        if (found == 0) PyErr_SetObject(PyExc_AttributeError, str___enter__);
        return {};
    }
    // Keep method descriptors unbound: calling them with the manager first needs no bound method.
    auto bind = [&](PyObject* descr, Ref& func, Ref& self) {
        PyTypeObject* dtype = Py_TYPE(descr);
        if (PyType_HasFeature(dtype, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            func = Ref::borrow(descr);
            self = Ref::borrow(manager);
        } else if (dtype->tp_descr_get) {
            func = Ref::steal(dtype->tp_descr_get(descr, manager, reinterpret_cast<PyObject*>(type)));
        } else {
            func = Ref::borrow(descr);
        }
        return static_cast<bool>(func);
    };
    Ref enter_func, enter_self;
    if (!bind(exit_descr.get(), exit_func_, exit_self_) || !bind(enter_descr.get(), enter_func, enter_self)) {
        exit_func_.reset();
        exit_self_.reset();
        return {};
    }
    Ref result = enter_self ? call(enter_func.get(), enter_self.get()) : call(enter_func.get());
    if (!result) {
        exit_func_.reset();
        exit_self_.reset();
    }
    return result;
}

Ref Context::call_exit(PyObject* t, PyObject* v, PyObject* tb) noexcept {
    Ref func = std::move(exit_func_);
    Ref self = std::move(exit_self_);
    if (self) return call(func.get(), self.get(), t, v, tb);
    return call(func.get(), t, v, tb);
}

bool Context::leave() noexcept {
    Ref result = call_exit(Py_None, Py_None, Py_None);
    return static_cast<bool>(result);
}

bool Context::leave_with_error() noexcept {
    ErrorState err;
    int suppress;
    {
        Handling handling(err);
        Ref result = call_exit(err.type(), err.value(), err.traceback());
        if (!result) return false;  // __exit__'s own exception, with err as its context
        suppress = PyObject_IsTrue(result.get());
        if (suppress < 0) return false;
    }
    if (suppress) {
        err.discard();
        return true;
    }
    err.restore();
    return false;
}

}  // namespace tvx
