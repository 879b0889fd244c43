// A native function that behaves like one written in Python: it binds arguments by position
// and keyword with the interpreter's own TypeErrors, binds as a method when found on a class,
// carries __name__, __qualname__, __module__, __doc__, __annotations__, __defaults__ and a
// __dict__, takes weak references and is seen by the cyclic collector. Its body is a C++
// function that gets the bound arguments.
#pragma once

#include "runtime/expr.hpp"
#include "runtime/static_ref.hpp"
#include "runtime/made.hpp"

namespace zembric::rt {

struct Function;

// The body of a native function. `args` holds one borrowed object per parameter, in order,
// with defaults filled in; a function whose parameter is *args gets the positional arguments
// as passed. Returns a new reference, or null with the exception set.
using Impl = PyObject* (*)(Function& fn, PyObject* const* args, Py_ssize_t nargs) noexcept;

inline constexpr int kMaxParams = 4;

struct Param {
    const char* name = nullptr;
    Expr annotation = nullptr;     // null: not annotated
    Expr default_value = nullptr;  // null: required (defaults must form a tail, as in Python)
    bool star = false;             // *name: the only parameter, taking every positional argument
};

// One function, as a `def` statement declares it.
struct FunctionDef {
    const char* name;
    Param params[kMaxParams] = {};
    Expr returns = nullptr;  // the return annotation; null: not annotated
    Impl impl = nullptr;

    constexpr Py_ssize_t arity() const noexcept {
        Py_ssize_t n = 0;
        while (n < kMaxParams && params[n].name) ++n;
        return n;
    }
    constexpr bool variadic() const noexcept { return params[0].name && params[0].star; }
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* globals;      // the defining module's namespace, where the body looks names up
    PyObject* builtins;
    PyObject* param_names;  // tuple of interned strs, in parameter order
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;  // dict, or null until asked for
    PyObject* annotate;     // from 3.14: __annotate__ when assigned, or the own one once asked for
    bool own_annotate;      // from 3.14: the annotations come from the function's own expressions
    PyObject* defaults;     // tuple, or null for none
    PyObject* code;         // from 3.14: __code__ once asked for
    PyObject* dict;
    PyObject* weakrefs;     // the weak references to the function, or null
    Made made;              // a class the body makes instances of, as its module made it (classes.hpp)

    Scope scope() const noexcept { return {globals, builtins}; }
    // A module-level name, as the body sees it at this moment.
    template <Text N>
    Ref global() const noexcept { return scope().load<N>(); }
};

extern PyTypeObject FunctionType;

// Makes a function as a `def` statement in the module `globals` does: defaults first, then the
// annotations (parameters in order, the return last; from 3.14 on, at their first read).
// `class_qualname` names the enclosing class, or is null for a module-level function. The
// function keeps `def` for its life, hence a definition with static storage.
Ref make_function(StaticRef<FunctionDef> def, PyObject* globals, PyObject* class_qualname) noexcept;

}  // namespace zembric::rt
