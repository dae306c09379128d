// The with statement and the host's lock type (see context.hpp).
#include "cpython/context.hpp"

#include "cpython/compat.hpp"
#include "cpython/texts.hpp"

#include <cstring>
#include <thread>
#include <utility>

namespace tvx {

namespace {
PyTypeObject* lock_type = nullptr;  // strong
PyObject* lock_acquire = nullptr;   // strong: lock.acquire, the same function as lock.__enter__
PyObject* lock_release = nullptr;   // strong: lock.release, the same function as lock.__exit__
PyObject* lock_locked = nullptr;    // strong: lock.locked, or null (then the lock is tried blind)
compat::LockLayout lock_layout = compat::LockLayout::unknown;  // LOCK_LAYOUT (compat.hpp), if known

// How often a lock found taken is tried again before the thread waits for it for real. With 32
// threads on one key of a busy machine, 16 tries let a convoy form now and then on 3.13.0 (the
// holder switched out by the system, not only by the GIL); a thread behind a fetch in flight
// still parks within a fraction of a millisecond.
constexpr int lock_retries = 64;

}  // namespace

void learn_lock_type(PyObject* lock) noexcept {
    if (lock_type) return;
    PyTypeObject* type = Py_TYPE(lock);
    Ref acquire, release;
    if (type_attribute(type, str_acquire, &acquire) <= 0 ||
        type_attribute(type, str_release, &release) <= 0 ||
        !PyType_HasFeature(Py_TYPE(acquire.get()), Py_TPFLAGS_METHOD_DESCRIPTOR) ||
        !PyType_HasFeature(Py_TYPE(release.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        PyErr_Clear();
        return;  // not the lock we know: every lock goes through the general path
    }
    Py_INCREF(type);
    lock_type = type;
    lock_acquire = acquire.release();
    lock_release = release.release();
    lock_layout = compat::lock_layout(type);
    // locked() tells a free lock without acquire()'s argument parsing, which costs more than
    // the rest of an uncontended acquire().
    Ref locked;
    const int found = type_attribute(type, str_locked, &locked);
    if (found < 0) PyErr_Clear();
    if (found > 0 && PyType_HasFeature(Py_TYPE(locked.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        lock_locked = locked.release();
    }
}

namespace {
// Takes a lock of the known type. Under the GIL a lock found taken is most often held by a
// thread switched out in the middle of a short call and waiting for the GIL: parking at once
// would make every later release pay for a wake-up that cannot make progress (a convoy). So the
// lock is tried again after giving the GIL (without a GIL, the CPU) up briefly, a bounded number
// of times; only then does the thread wait for real, through acquire(), with the GIL released
// and no CPU spent, as it does behind a fetch in flight. True, or empty with an exception set.
Ref acquire_patiently(PyObject* lock) noexcept {
    for (int tries = 0;; ++tries) {
        if (lock_layout != compat::LockLayout::unknown) {
            if (compat::try_acquire(lock, lock_layout)) return Ref::borrow(Py_True);
        } else if (lock_locked) {
            // Under the GIL nothing runs between the two calls, so a free lock is taken at once;
            // without a GIL, one taken in between is waited for.
            Ref locked = call(lock_locked, lock);
            if (!locked) return {};
            if (locked.get() == Py_False) return call(lock_acquire, lock);
        } else {
            Ref taken = call(lock_acquire, lock, Py_False);
            if (!taken || taken.get() != Py_False) return taken;
        }
        if (tries == lock_retries) return call(lock_acquire, lock);
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::yield();
        Py_END_ALLOW_THREADS
    }
}
}  // namespace

Ref Context::enter(PyObject* manager) noexcept {
    PyTypeObject* type = Py_TYPE(manager);
    if (type == lock_type) {
        Ref acquired = acquire_patiently(manager);
        if (acquired) held_lock_ = manager;
        return acquired;
    }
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
    if (PyObject* lock = std::exchange(held_lock_, nullptr)) {
        if (compat::release_locked(lock, lock_layout)) return Ref::borrow(Py_None);
        return call(lock_release, lock);
    }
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
