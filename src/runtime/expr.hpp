// Values that a `def` or `class` statement computes when it runs (annotations, defaults,
// bases), written as data: expr::subscript<expr::name<"dict">, expr::name<"str">, App> is
// what `dict[str, App]` evaluates to, with names resolved in the defining module then.
// Taken as source (Scope::taken), the same expression gives the text "dict[str, App]".
#pragma once

#include "runtime/calls.hpp"
#include "runtime/globals.hpp"

namespace zembric::rt {

// Evaluates to a new reference (taken as source: a str), or null with the exception set.
using Expr = PyObject* (*)(const Scope& scope) noexcept;

namespace expr {

namespace detail {

inline Ref forward_ref_class() noexcept {
    Ref annotationlib = Ref::steal(PyImport_ImportModule("annotationlib"));
    return annotationlib ? getattr<"ForwardRef">(annotationlib.get()) : Ref();
}

// annotationlib.ForwardRef(text, owner=owner): what annotationlib makes of an annotation, or
// the part of one, that names something not defined (yet).
inline PyObject* forward_ref(PyObject* text, PyObject* owner) noexcept {
    Ref forward_ref = forward_ref_class();
    PyObject* keywords = forward_ref ? kwnames<"owner">() : nullptr;
    PyObject* args[] = {nullptr, text, owner};
    return keywords ? PyObject_Vectorcall(forward_ref.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords)
                    : nullptr;
}

// Whether a value stands for something not defined: an operation on it (a subscript, a `|`)
// then stands for something not defined as a whole, as annotationlib gives it (its
// stand-ins absorb every operation). 1, 0, or -1 with the exception set.
inline int undefined(PyObject* value) noexcept {
    Ref forward_ref = forward_ref_class();
    return forward_ref ? PyObject_IsInstance(value, forward_ref.get()) : -1;
}

// The expression E as a ForwardRef of its whole source text.
template <Expr E>
PyObject* forward_ref_of(const Scope& scope) noexcept {
    Scope as_source = scope;
    as_source.taken = Taken::source;
    Ref text = Ref::steal(E(as_source));
    return text ? forward_ref(text.get(), scope.owner) : nullptr;
}

// The items' source texts joined by ", ".
template <Expr... Items>
PyObject* joined(const Scope& scope) noexcept {
    Ref texts = Ref::steal(PyList_New(0));
    if (!texts) return nullptr;
    bool ok = ([&] {
        Ref text = Ref::steal(Items(scope));
        return text && PyList_Append(texts.get(), text.get()) == 0;
    }() && ...);
    Ref separator = Ref::steal(ok ? PyUnicode_FromString(", ") : nullptr);
    return separator ? PyUnicode_Join(separator.get(), texts.get()) : nullptr;
}

}  // namespace detail

// A name, resolved in the module namespace, then the builtins.
template <Text N>
PyObject* name(const Scope& scope) noexcept {
    if (scope.as(Taken::source)) return Py_XNewRef(interned<N>());
    Ref value = scope.load<N>();
    if (value || !scope.as(Taken::forward_ref) || !PyErr_ExceptionMatches(PyExc_NameError))
        return value.release();
    PyErr_Clear();
    PyObject* text = interned<N>();
    return text ? detail::forward_ref(text, scope.owner) : nullptr;
}

inline PyObject* none(const Scope& scope) noexcept {
    return scope.as(Taken::source) ? Py_XNewRef(interned<"None">()) : Py_NewRef(Py_None);
}
inline PyObject* false_(const Scope& scope) noexcept {
    return scope.as(Taken::source) ? Py_XNewRef(interned<"False">()) : Py_NewRef(Py_False);
}

// (a, b, ...), evaluated left to right; stops at the first failure.
template <Expr... Items>
PyObject* tuple(const Scope& scope) noexcept {
    if (scope.as(Taken::source)) {
        Ref items = Ref::steal(detail::joined<Items...>(scope));
        return items ? PyUnicode_FromFormat(sizeof...(Items) == 1 ? "(%U,)" : "(%U)", items.get()) : nullptr;
    }
    Ref out = Ref::steal(PyTuple_New(sizeof...(Items)));
    if (!out) return nullptr;
    Py_ssize_t i = 0;
    bool ok = ((PyTuple_SET_ITEM(out.get(), i, Items(scope)), PyTuple_GET_ITEM(out.get(), i++)) && ...);
    return ok ? out.release() : nullptr;
}

// [a, b, ...]
template <Expr... Items>
PyObject* list(const Scope& scope) noexcept {
    if (scope.as(Taken::source)) {
        Ref items = Ref::steal(detail::joined<Items...>(scope));
        return items ? PyUnicode_FromFormat("[%U]", items.get()) : nullptr;
    }
    Ref items = Ref::steal(tuple<Items...>(scope));
    return items ? PySequence_List(items.get()) : nullptr;
}

// base[arg], or base[a, b, ...] with the arguments in a tuple, as the subscript syntax passes them.
template <Expr Base, Expr... Args>
PyObject* subscript(const Scope& scope) noexcept {
    static_assert(sizeof...(Args) > 0);
    Ref base = Ref::steal(Base(scope));
    if (!base) return nullptr;
    if (scope.as(Taken::forward_ref)) {
        int absorbs = detail::undefined(base.get());
        if (absorbs != 0) return absorbs < 0 ? nullptr : detail::forward_ref_of<subscript<Base, Args...>>(scope);
    }
    if (scope.as(Taken::source)) {
        Ref args = Ref::steal(detail::joined<Args...>(scope));
        return args ? PyUnicode_FromFormat("%U[%U]", base.get(), args.get()) : nullptr;
    }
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
    if (!right) return nullptr;
    if (scope.as(Taken::source)) return PyUnicode_FromFormat("%U | %U", left.get(), right.get());
    if (scope.as(Taken::forward_ref)) {
        int absorbs = detail::undefined(left.get());
        if (absorbs == 0) absorbs = detail::undefined(right.get());
        if (absorbs != 0) return absorbs < 0 ? nullptr : detail::forward_ref_of<bit_or<Left, Right>>(scope);
    }
    return PyNumber_Or(left.get(), right.get());
}

}  // namespace expr
}  // namespace zembric::rt
