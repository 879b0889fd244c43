// The native function as inspect and pickle see it: its signature, and pickling by reference.
#include "runtime/function_introspection.hpp"

#include "runtime/calls.hpp"
#include "runtime/recursion.hpp"

namespace zembric::rt {

namespace {

// The inspect.Signature that inspect would build for a Python function with these parameters.
PyObject* make_signature(PyObject* self) noexcept {
    Function& fn = *reinterpret_cast<Function*>(self);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    Ref parameter_class = inspect ? getattr<"Parameter">(inspect.get()) : Ref();
    Ref signature_class = parameter_class ? getattr<"Signature">(inspect.get()) : Ref();
    Ref empty = signature_class ? getattr<"empty">(parameter_class.get()) : Ref();
    Ref kind;
    if (empty)
        kind = fn.def->variadic() ? getattr<"VAR_POSITIONAL">(parameter_class.get())
                                  : getattr<"POSITIONAL_OR_KEYWORD">(parameter_class.get());
    Ref annotations = kind ? getattr<"__annotations__">(self) : Ref();
    PyObject* keywords = annotations ? kwnames<"default", "annotation">() : nullptr;
    Py_ssize_t count = PyTuple_GET_SIZE(fn.param_names);
    Ref parameters = Ref::steal(keywords ? PyTuple_New(count) : nullptr);
    if (!parameters) return nullptr;
    // Defaults belong to the trailing parameters, as the call binds them; *args takes none.
    Ref defaults = Ref::borrow(fn.defaults);
    Py_ssize_t ndefaults = defaults && !fn.def->variadic() ? PyTuple_GET_SIZE(defaults.get()) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(fn.param_names, i);
        Py_ssize_t d = i - (count - ndefaults);
        PyObject* default_value = d >= 0 ? PyTuple_GET_ITEM(defaults.get(), d) : empty.get();
        PyObject* annotation;
        if (PyDict_GetItemRef(annotations.get(), name, &annotation) < 0) return nullptr;
        Ref annotation_ref = Ref::steal(annotation ? annotation : Py_NewRef(empty.get()));
        PyObject* args[] = {nullptr, name, kind.get(), default_value, annotation_ref.get()};
        PyObject* parameter = PyObject_Vectorcall(parameter_class.get(), args + 1,
                                                  2 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords);
        if (!parameter) return nullptr;
        PyTuple_SET_ITEM(parameters.get(), i, parameter);
    }
    PyObject* return_key = interned<"return">();
    PyObject* return_keyword = return_key ? kwnames<"return_annotation">() : nullptr;
    PyObject* returns;
    if (!return_keyword || PyDict_GetItemRef(annotations.get(), return_key, &returns) < 0) return nullptr;
    Ref returns_ref = Ref::steal(returns ? returns : Py_NewRef(empty.get()));
    PyObject* args[] = {nullptr, parameters.get(), returns_ref.get()};
    return PyObject_Vectorcall(signature_class.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, return_keyword);
}

}  // namespace

// __signature__: a signature built from the current __defaults__ and __annotations__, so that
// rebinding either shows; inspect is imported on the first request only. A signature assigned
// to the function (kept in its __dict__) is returned instead. Building one looks up inspect
// and calls its classes, which may lead back here without a Python frame (a stand-in for
// inspect whose Parameter reads this very attribute), hence the recursion guard.
PyObject* function_signature(PyObject* self, void*) noexcept {
    Function& fn = *reinterpret_cast<Function*>(self);
    PyObject* key = interned<"__signature__">();
    if (!key) return nullptr;
    if (fn.dict) {
        PyObject* assigned;
        if (int found = PyDict_GetItemRef(fn.dict, key, &assigned)) return found < 0 ? nullptr : assigned;
    }
    return guarded([self] { return make_signature(self); });
}

// Assigning __signature__ keeps the value in __dict__, as on a Python function.
int set_function_signature(PyObject* self, PyObject* value, void*) noexcept {
    PyObject* key = interned<"__signature__">();
    if (!key) return -1;
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) return -1;
    if (value) return PyDict_SetItem(dict.get(), key, value);
    int found = PyDict_Pop(dict.get(), key, nullptr);
    if (found == 0) PyErr_SetObject(PyExc_AttributeError, key);
    return found < 0 || found == 0 ? -1 : 0;
}

// __reduce__: pickled and copied by reference, as a Python function is: pickle imports
// __module__, finds __qualname__ in it and refuses the function unless that is the function
// itself. A property's getter is therefore refused, as a Python one is: its qualified name
// leads to the property.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

}  // namespace zembric::rt
