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

// Records a handle class just made, for the bodies that make its handles (rt::Made): the empty
// record unless its own __init__ is store_name's and the rest is as made.hpp takes for granted.
// 0, or -1 with the exception set.
int handle_class_made(PyObject* cls, rt::Made& made) noexcept;

// handle_class(name), the class being the one `fn`'s module binds now. While that is the class
// the module made and it is unchanged (fn.made), the handle is made as its __init__ makes it,
// allocated by the class and given `name` by object's own attribute store: the same object
// without the type's call, object.__new__, and the lookup and call of __init__, which cost
// about as much again as the rest. Anything else is called.
//
// The interpreter's recursion guard counts the levels of a call; the short way takes none where
// the call takes one for the type and one for __init__ (on 3.13; from 3.14 on the guard measures
// the stack, which the short way uses less of). It is not made to count them: nothing on it
// calls back into Python, so no cycle can pass through it, and the body that makes the handle
// has taken its own level already. Bytecode makes a plain-Python class's instances without
// those levels too (CALL_ALLOC_AND_ENTER_INIT).
rt::Ref new_handle(const rt::Function& fn, PyObject* handle_class, PyObject* name) noexcept;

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
    return handle_class ? new_handle(fn, handle_class.get(), args[1]).release() : nullptr;
}

}  // namespace zembric::bridge
