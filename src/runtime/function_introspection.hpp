// What inspect and pickle ask of the native function type: its __signature__ and __reduce__.
// Only the type object in function.cpp uses these.
#pragma once

#include "runtime/function.hpp"

namespace zembric::rt {

// __signature__ (get and set): getter and setter of a PyGetSetDef.
PyObject* function_signature(PyObject* self, void*) noexcept;
int set_function_signature(PyObject* self, PyObject* value, void*) noexcept;

// __reduce__(): a METH_NOARGS method.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept;

}  // namespace zembric::rt
