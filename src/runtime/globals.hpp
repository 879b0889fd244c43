// Module-level names looked up at the moment of use, as a function body written in Python
// looks them up: the module namespace first, then the builtins, NameError when in neither.
// Rebinding a module attribute therefore changes what the next call uses.
#pragma once

#include "runtime/names.hpp"

namespace zembric::rt {

// globals[name], else builtins[name], else NameError "name 'X' is not defined".
Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name) noexcept;

// The builtins that code running in `globals` sees, picked as the interpreter picks them for
// a new function: globals["__builtins__"] (the namespace of a module), else the current ones.
Ref builtins_for(PyObject* globals) noexcept;

// The binding of one name found in one module namespace by the last lookup. It stays good
// while `epoch` equals namespace_epoch: every change to a namespace that a cache was filled
// from advances that count first (a dict watcher), so a hit gives what a lookup would give now.
struct GlobalCache {
    PyObject* globals = nullptr;
    PyObject* value = nullptr;  // borrowed: the namespace holds it while nothing has changed
    unsigned long long epoch = 0;
};
extern unsigned long long namespace_epoch;

// load_global, filling `cache` when the name is found in a namespace that can be watched.
Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name, GlobalCache& cache) noexcept;

// The pair a function body looks names up in.
struct Scope {
    PyObject* globals;
    PyObject* builtins;

    Ref load(PyObject* name) const noexcept { return load_global(globals, builtins, name); }
    template <Text N>
    Ref load() const noexcept {
        static constinit GlobalCache cache;
        if (cache.globals == globals && cache.epoch == namespace_epoch) return Ref::borrow(cache.value);
        PyObject* name = str<N>();
        return name ? load_global(globals, builtins, name, cache) : Ref();
    }
};

}  // namespace zembric::rt
