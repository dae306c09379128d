// Module globals without memory (3.10 and 3.11 without the dicts' version tags): every use
// looks the name up. Included by globals.hpp only.
#pragma once

namespace tvx::globals::memory {

inline Value recall(unsigned) noexcept {
    return {};
}

inline PyObject* peek(unsigned) noexcept {
    return nullptr;
}

[[gnu::noinline]] inline Value lookup(unsigned index) noexcept {
    PyObject* name = detail::name_at(index);
    Ref value;
    if (!name || detail::find(name, &value) < 0) return {};
    return Value::owned(std::move(value));
}

inline void rebind(PyObject*, PyObject*) noexcept {}

// A call holds nothing: values carry their own references.
using CallScope = detail::NoCallScope;

}  // namespace tvx::globals::memory
