// Module-level names looked up at the moment of use, as a function body written in Python
// looks them up: the module namespace first, then the builtins, NameError when in neither.
// Rebinding a module attribute therefore changes what the next call uses.
#pragma once

#include "runtime/compat.hpp"
#include "runtime/interned.hpp"

namespace zembric::rt {

// globals[name], else builtins[name], else NameError "name 'X' is not defined".
Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name) noexcept;

// The builtins that code running in `globals` sees, picked as the interpreter picks them for
// a new function: globals["__builtins__"] (the namespace of a module), else the current ones.
Ref builtins_for(PyObject* globals) noexcept;

// How an expression of expr.hpp is taken: for its value; for its value, with a name found
// nowhere standing as an annotationlib.ForwardRef owned by `owner` (an annotation's
// FORWARDREF format); or as its source text (the STRING format). The last two exist from
// 3.14 on, for __annotate__: a build for 3.13 takes every expression for its value alone.
enum class Taken : unsigned char { value, forward_ref, source };

// The pair a function body looks names up in.
struct Scope {
    PyObject* globals;
    PyObject* builtins;
    Taken taken = Taken::value;
    PyObject* owner = nullptr;  // borrowed; for Taken::forward_ref

    bool as(Taken how) const noexcept { return compat::kDeferredAnnotations && taken == how; }

    Ref load(PyObject* name) const noexcept { return load_global(globals, builtins, name); }
    template <Text N>
    Ref load() const noexcept {
        PyObject* name = interned<N>();
        return name ? load(name) : Ref();
    }
};

}  // namespace zembric::rt
