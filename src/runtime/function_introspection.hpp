// What inspect and pickle ask of the native function type: up to 3.13 its __signature__, from
// 3.14 on its __code__ and __kwdefaults__; its __reduce__. Only the type object in function.cpp
// uses these.
#pragma once

#include "runtime/function.hpp"

namespace zembric::rt {

// __signature__ (get and set), up to 3.13: getter and setter of a PyGetSetDef.
PyObject* function_signature(PyObject* self, void*) noexcept;
int set_function_signature(PyObject* self, PyObject* value, void*) noexcept;

// __code__ and __kwdefaults__, from 3.14 on: getters of a PyGetSetDef.
PyObject* function_code(PyObject* self, void*) noexcept;
PyObject* function_kwdefaults(PyObject* self, void*) noexcept;

// __reduce__(): a METH_NOARGS method.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept;

}  // namespace zembric::rt
