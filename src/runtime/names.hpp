// Fixed texts the module hands to the interpreter again and again (identifiers, sub-commands,
// keyword names): each becomes one interned str on first use and is kept for the process.
// Also the attribute reads and calls that use them.
#pragma once

#include "runtime/ref.hpp"

#include <cstddef>

namespace zembric::rt {

// A string literal usable as a template argument: str<"list-apps">().
template <std::size_t N>
struct Text {
    char value[N];
    constexpr Text(const char (&text)[N]) noexcept {
        for (std::size_t i = 0; i < N; ++i) value[i] = text[i];
    }
};

// The str for T, borrowed; null with MemoryError set only while it has never been made.
template <Text T>
PyObject* str() noexcept {
    static constinit PyObject* made = nullptr;  // kept for the process, like a ProcessRef
    if (!made) made = PyUnicode_InternFromString(T.value);
    return made;
}

// The keyword-name tuple of a vectorcall, made once: kwnames<"text", "check">().
template <Text... Names>
PyObject* kwnames() noexcept {
    static constinit PyObject* made = nullptr;
    if (!made) {
        PyObject* names[] = {str<Names>()...};
        for (PyObject* name : names)
            if (!name) return nullptr;
        Ref tuple = Ref::steal(PyTuple_New(sizeof...(Names)));
        if (!tuple) return nullptr;
        for (std::size_t i = 0; i < sizeof...(Names); ++i)
            PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(names[i]));
        made = tuple.release();
    }
    return made;
}

// obj.<N>, a new reference or null with the exception set.
template <Text N>
Ref getattr(PyObject* obj) noexcept {
    PyObject* name = str<N>();
    return Ref::steal(name ? PyObject_GetAttr(obj, name) : nullptr);
}

// obj.<N> for a name that the module type does not define itself ("run", not "__dict__"):
// for a plain module, an entry of its namespace is the attribute, so that is read directly;
// otherwise, or when the entry is missing, the ordinary attribute read decides.
template <Text N>
Ref module_attr(PyObject* obj) noexcept {
    PyObject* name = str<N>();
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
    PyObject* name = str<N>();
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
