// Attribute reads and calls by fixed names, as the interpreter does them for `obj.name`,
// `obj.name(...)` and `f(...)`, and the binding of a module-level name.
#pragma once

#include "runtime/interned.hpp"

namespace zembric::rt {

// obj.<N>, a new reference or null with the exception set.
template <Text N>
Ref getattr(PyObject* obj) noexcept {
    PyObject* name = interned<N>();
    return Ref::steal(name ? PyObject_GetAttr(obj, name) : nullptr);
}

// obj.<N> for a name that the module type does not define itself ("run", not "__dict__"):
// for a plain module, an entry of its namespace is the attribute, so that is read directly;
// otherwise, or when the entry is missing, the ordinary attribute read decides.
template <Text N>
Ref module_attr(PyObject* obj) noexcept {
    PyObject* name = interned<N>();
    if (!name) return {};
    if (PyModule_CheckExact(obj)) {
        PyObject* ns = PyModule_GetDict(obj);  // borrowed
        PyObject* value;
        if (ns && PyDict_GetItemRef(ns, name, &value) != 0) return Ref::steal(value);  // found, or failed
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// obj.<N>(*args), looked up on the object as a method call does.
template <Text N, typename... Args>
Ref call_method(PyObject* obj, Args... args) noexcept {
    PyObject* name = interned<N>();
    if (!name) return {};
    PyObject* argv[] = {obj, args...};
    return Ref::steal(PyObject_VectorcallMethod(
        name, argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*args), with a spare slot in front for a bound method's self.
template <typename... Args>
Ref call(PyObject* callable, Args... args) noexcept {
    PyObject* argv[] = {nullptr, args...};
    return Ref::steal(
        PyObject_Vectorcall(callable, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Binds a module-level name to a value that may have failed to be made.
inline int bind(PyObject* ns, const char* name, const Ref& value) noexcept {
    return value ? PyDict_SetItemString(ns, name, value.get()) : -1;
}

}  // namespace zembric::rt
