// Values that a `def` or `class` statement computes when it runs (annotations, defaults,
// bases), written as data: expr::subscript<expr::name<"dict">, expr::name<"str">, App> is
// what `dict[str, App]` evaluates to, with names resolved in the defining module then.
#pragma once

#include "runtime/globals.hpp"

namespace zembric::rt {

// Evaluates to a new reference, or null with the exception set.
using Expr = PyObject* (*)(const Scope& scope) noexcept;

namespace expr {

// A name, resolved in the module namespace, then the builtins.
template <Text N>
PyObject* name(const Scope& scope) noexcept {
    return scope.load<N>().release();
}

inline PyObject* none(const Scope&) noexcept { return Py_NewRef(Py_None); }
inline PyObject* false_(const Scope&) noexcept { return Py_NewRef(Py_False); }

// (a, b, ...), evaluated left to right; stops at the first failure.
template <Expr... Items>
PyObject* tuple(const Scope& scope) noexcept {
    Ref out = Ref::steal(PyTuple_New(sizeof...(Items)));
    if (!out) return nullptr;
    Py_ssize_t i = 0;
    bool ok = ((PyTuple_SET_ITEM(out.get(), i, Items(scope)), PyTuple_GET_ITEM(out.get(), i++)) && ...);
    return ok ? out.release() : nullptr;
}

// [a, b, ...]
template <Expr... Items>
PyObject* list(const Scope& scope) noexcept {
    Ref items = Ref::steal(tuple<Items...>(scope));
    return items ? PySequence_List(items.get()) : nullptr;
}

// base[arg], or base[a, b, ...] with the arguments in a tuple, as the subscript syntax passes them.
template <Expr Base, Expr... Args>
PyObject* subscript(const Scope& scope) noexcept {
    static_assert(sizeof...(Args) > 0);
    Ref base = Ref::steal(Base(scope));
    if (!base) return nullptr;
    Ref key;
    if constexpr (sizeof...(Args) == 1)
        key = Ref::steal((Args(scope), ...));
    else
        key = Ref::steal(tuple<Args...>(scope));
    return key ? PyObject_GetItem(base.get(), key.get()) : nullptr;
}

// left | right, the union of two type hints.
template <Expr Left, Expr Right>
PyObject* bit_or(const Scope& scope) noexcept {
    Ref left = Ref::steal(Left(scope));
    if (!left) return nullptr;
    Ref right = Ref::steal(Right(scope));
    return right ? PyNumber_Or(left.get(), right.get()) : nullptr;
}

}  // namespace expr
}  // namespace zembric::rt
