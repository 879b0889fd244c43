// Fixed texts the module hands to the interpreter again and again (identifiers, sub-commands,
// keyword names): each becomes one interned str on first use and is kept for the process.
#pragma once

#include "runtime/ref.hpp"

#include <cstddef>

namespace zembric::rt {

// A string literal usable as a template argument: interned<"list-apps">().
template <std::size_t N>
struct Text {
    char value[N];
    constexpr Text(const char (&text)[N]) noexcept {
        for (std::size_t i = 0; i < N; ++i) value[i] = text[i];
    }
};

// The interned str for T, as a borrowed reference: it is made at the first call and kept for
// the process (never released, like a ProcessRef), so the caller neither owns nor releases
// it. Null with MemoryError set only while it has never been made.
template <Text T>
PyObject* interned() noexcept {
    static constinit PyObject* made = nullptr;
    if (!made) made = PyUnicode_InternFromString(T.value);
    return made;
}

// The keyword-name tuple of a vectorcall, borrowed and kept for the process like interned():
// kwnames<"text", "check">().
template <Text... Names>
PyObject* kwnames() noexcept {
    static constinit PyObject* made = nullptr;
    if (!made) {
        if (!(interned<Names>() && ...)) return nullptr;  // in order, up to the first failure
        Ref tuple = Ref::steal(PyTuple_New(sizeof...(Names)));
        if (!tuple) return nullptr;
        std::size_t i = 0;
        (PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(interned<Names>())), ...);
        made = tuple.release();
    }
    return made;
}

}  // namespace zembric::rt
