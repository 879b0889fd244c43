// The `raise` statement.
#pragma once

#include "runtime/ref.hpp"

namespace zembric::rt {

// Raises `exception` as `raise exception` does: an instance as it is, a class by calling it
// without arguments, anything else as TypeError. The exception being handled, if any, becomes
// its __context__. Always returns null.
inline PyObject* raise(PyObject* exception) noexcept {
    Ref instance;
    if (PyExceptionClass_Check(exception)) {
        instance = Ref::steal(PyObject_CallNoArgs(exception));
        if (!instance) return nullptr;
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                         exception, Py_TYPE(instance.get()));
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(exception)) {
        instance = Ref::borrow(exception);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    }
    PyErr_SetObject(PyExceptionInstance_Class(instance.get()), instance.get());
    return nullptr;
}

}  // namespace zembric::rt
