// The with statement for one context manager, and the host's own lock type taken without its
// method calls. Knows nothing of tokens.
#pragma once

#include "cpython/host.hpp"
#include "cpython/ref.hpp"

namespace tvx {

// Learns the host's lock type from a lock object, for Context's fast path.
void learn_lock_type(PyObject* lock) noexcept;

// The with statement, for one context manager: enter, then leave exactly once.
// For the host's own lock type, whose __enter__ and __exit__ are acquire() and release(),
// those two are called directly: the same calls without the per-call method lookups.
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
    // A lock of the host's own type is left through its release() (or the host's release
    // itself, LOCK_LAYOUT); every other manager through its __exit__.
    PyObject* held_lock_ = nullptr;  // borrowed: the host lock taken, or null
    Ref exit_func_;
    Ref exit_self_;  // empty when exit_func_ is already bound
    Ref call_exit(PyObject* t, PyObject* v, PyObject* tb) noexcept;
};

// with manager as entered: return body(entered). The body gets what __enter__ returned and
// returns a new reference, or empty with an exception set. A failure is handed to __exit__;
// when __exit__ suppresses it the block gives None, as a function whose with block swallowed
// the exception and fell off its end.
template <typename Body>
Ref with_block(PyObject* manager, Body&& body) noexcept {
    Context context;
    Ref entered = context.enter(manager);
    if (!entered) return {};
    Ref result = body(entered.get());
    if (!result) return context.leave_with_error() ? Ref::borrow(Py_None) : Ref();
    if (!context.leave()) return {};
    return result;
}

}  // namespace tvx
