// Call-time lookup of module-level names.
#include "runtime/globals.hpp"

namespace zembric::rt {

namespace {

// The interpreter's own NameError: its message, and `name` set for "Did you mean" hints.
void set_name_error(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    PyObject* error = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(error, "name", name) < 0) PyErr_Clear();
    PyErr_SetRaisedException(error);
}

}  // namespace

Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name) noexcept {
    PyObject* value;
    if (PyDict_GetItemRef(globals, name, &value) != 0) return Ref::steal(value);  // found, or failed
    if (PyMapping_GetOptionalItem(builtins, name, &value) != 0) return Ref::steal(value);
    set_name_error(name);
    return {};
}

Ref builtins_for(PyObject* globals) noexcept {
    PyObject* key = interned<"__builtins__">();
    PyObject* builtins;
    if (!key || PyDict_GetItemRef(globals, key, &builtins) < 0) return {};
    if (!builtins) return Ref::steal(PyEval_GetFrameBuiltins());
    if (PyModule_Check(builtins)) {
        Ref module = Ref::steal(builtins);
        return Ref::borrow(PyModule_GetDict(module.get()));
    }
    return Ref::steal(builtins);
}

}  // namespace zembric::rt
