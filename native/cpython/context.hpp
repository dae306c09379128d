// The with statement for one context manager, and the host's own lock type taken without its
// method calls. Knows nothing of tokens.
#pragma once

#include "cpython/compat.hpp"
#include "cpython/host.hpp"
#include "cpython/ref.hpp"

namespace tvx {

// Learns the host's lock type from a lock object, for with_block's fast path.
void learn_lock_type(PyObject* lock) noexcept;

namespace detail {
// The host's own lock type once learned (learn_lock_type), and how its locks are laid out.
extern PyTypeObject* host_lock_type;  // strong, or null
extern compat::LockLayout host_lock_layout;

// acquire() of a host lock, tried patiently (context.cpp): True, or empty with an exception set.
Ref acquire_patiently(PyObject* lock) noexcept;
// release() of a host lock taken through acquire_patiently: false with an exception set.
bool release_host_lock(PyObject* lock) noexcept;
// release() of a host lock while the exception that is set is handled: the exception is set
// again afterwards (release()'s None suppresses nothing), or release()'s own exception with
// it as context.
[[gnu::cold]] void release_host_lock_with_error(PyObject* lock) noexcept;
// Whether a lock of the host's own type is free, asked through its locked() without taking it:
// 1 free, 0 taken (or no locked() to ask), -1 with an exception set.
int host_lock_free(PyObject* lock) noexcept;
}  // namespace detail

// The with statement, for one context manager: enter, then leave exactly once. (with_block
// takes the host's own locks without it.)
class Context {
public:
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Looks up __exit__ then __enter__ on the type and calls __enter__(); returns its result.
    // Empty: an exception is set and nothing was entered. The caller keeps `manager` alive
    // until the context is left.
    Ref enter(PyObject* manager) noexcept;
    // Normal exit: __exit__(None, None, None). False when __exit__ raised.
    bool leave() noexcept;
    // Exit with the exception that is set: __exit__(type, value, traceback) while it is being
    // handled. True when __exit__ suppressed it (no exception set); false when an exception
    // is set (the original one, or the one __exit__ raised with the original as context).
    bool leave_with_error() noexcept;

private:
    Ref exit_func_;
    Ref exit_self_;  // empty when exit_func_ is already bound
    Ref call_exit(PyObject* t, PyObject* v, PyObject* tb) noexcept;
};

// with manager as entered: return body(entered). The body gets what __enter__ returned and
// returns a new reference, or empty with an exception set. A failure is handed to __exit__;
// when __exit__ suppresses it the block gives None, as a function whose with block swallowed
// the exception and fell off its end.
//
// A lock of the host's own type (exactly that type: it cannot be subclassed, and its methods
// cannot be replaced) is taken and given back without the protocol's lookups: its __enter__ is
// acquire() and its __exit__ is release(), which returns None and so never suppresses a failure.
// With LOCK_LAYOUT a free lock is taken and given back here, without a call.
template <typename Body>
Ref with_block(PyObject* manager, Body&& body) noexcept {
    if (Py_TYPE(manager) == detail::host_lock_type) {
        if (!compat::try_acquire(manager, detail::host_lock_layout)) {
            Ref acquired = detail::acquire_patiently(manager);
            if (!acquired) return {};
        }
        Ref result = body(Py_True);
        if (!result) {
            detail::release_host_lock_with_error(manager);
            return {};
        }
        if (!compat::release_locked(manager, detail::host_lock_layout) &&
            !detail::release_host_lock(manager)) {
            return {};
        }
        return result;
    }
    Context context;
    Ref entered = context.enter(manager);
    if (!entered) return {};
    Ref result = body(entered.get());
    if (!result) return context.leave_with_error() ? Ref::borrow(Py_None) : Ref();
    if (!context.leave()) return {};
    return result;
}

// with manager: body(), for a body that may first try to answer by `read`, which runs no host
// code and never gives up the GIL: 1 answered (in *out), 0 not (body then runs in the with
// block), -1 with an exception set. Under the GIL a free lock taken and given back around such
// a read is seen taken by no one, so where taking the host's own lock costs calls into it (no
// LOCK_LAYOUT), a lock it reports free is read under without being taken.
template <typename Read, typename Body>
Ref with_block_or_read(PyObject* manager, Read&& read, Body&& body) noexcept {
#ifndef Py_GIL_DISABLED
    if (Py_TYPE(manager) == detail::host_lock_type &&
        detail::host_lock_layout == compat::LockLayout::unknown) {
        const int free = detail::host_lock_free(manager);
        if (free < 0) return {};
        if (free) {
            Ref out;
            const int answered = read(&out);
            if (answered) return out;  // empty when answered < 0
        }
    }
#else
    (void)read;
#endif
    return with_block(manager, body);
}

}  // namespace tvx
