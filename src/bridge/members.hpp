// Members that the handle classes and the catalogues of apps and launchers share. Each one
// looks up the tool runner `zembric` (and the handle class) in its own module at call time.
#pragma once

#include "runtime/calls.hpp"
#include "runtime/function.hpp"

namespace zembric::bridge {

// The control tool; not configurable and not looked up on the search path.
inline constexpr char kToolPath[] = "/opt/bin/zembric";

// text.splitlines()
rt::Ref split_lines(PyObject* text) noexcept;

// zembric(<Sub>).splitlines(), with the runner resolved in fn's module now.
template <rt::Text Sub>
rt::Ref run_lines(const rt::Function& fn) noexcept {
    rt::Ref runner = fn.global<"zembric">();
    PyObject* sub = runner ? rt::interned<Sub>() : nullptr;
    rt::Ref text = sub ? rt::call(runner.get(), sub) : rt::Ref();
    return text ? split_lines(text.get()) : rt::Ref();
}

// --- Handles -------------------------------------------------------------------------

// __init__(self, name): self.name = name
PyObject* store_name(rt::Function& fn, PyObject* const* args, Py_ssize_t nargs) noexcept;

// A command: zembric(<Sub>, self.name); whatever the tool printed is dropped.
template <rt::Text Sub>
PyObject* command(rt::Function& fn, PyObject* const* args, Py_ssize_t) noexcept {
    rt::Ref runner = fn.global<"zembric">();
    rt::Ref name = runner ? rt::getattr<"name">(args[0]) : rt::Ref();
    PyObject* sub = name ? rt::interned<Sub>() : nullptr;
    rt::Ref output = sub ? rt::call(runner.get(), sub, name.get()) : rt::Ref();
    return output ? Py_NewRef(Py_None) : nullptr;
}

// --- Catalogues ----------------------------------------------------------------------

// keys(self): the tool's list, one name per line.
template <rt::Text Sub>
PyObject* keys(rt::Function& fn, PyObject* const*, Py_ssize_t) noexcept {
    return run_lines<Sub>(fn).release();
}

// __contains__(self, key): key in self.keys(), with the instance's own `keys`.
PyObject* contains_via_keys(rt::Function& fn, PyObject* const* args, Py_ssize_t nargs) noexcept;

// __getitem__(self, key): a new <Handle>(key) when `key in self`, else KeyError().
template <rt::Text Handle>
PyObject* handle_if_listed(rt::Function& fn, PyObject* const* args, Py_ssize_t) noexcept {
    int listed = PySequence_Contains(args[0], args[1]);
    if (listed <= 0) {
        if (listed == 0) PyErr_SetNone(PyExc_KeyError);
        return nullptr;
    }
    rt::Ref handle_class = fn.global<Handle>();
    return handle_class ? PyObject_CallOneArg(handle_class.get(), args[1]) : nullptr;
}

}  // namespace zembric::bridge
