// The native function as inspect and pickle see it: its signature, and pickling by reference.
//
// Up to 3.13 the function gives inspect its signature (__signature__), with the annotations'
// values. From 3.14 on, inspect.signature() and pydoc ask for the annotations in a format
// (annotationlib.Format: VALUE, FORWARDREF, STRING), which a ready-made signature cannot
// honour, and a name that no longer resolves would fail it. So there the function has no
// __signature__ of its own, as a Python function has none: inspect builds the signature as it
// does for a Python function, from __code__ (the parameters), __defaults__, __kwdefaults__ and
// the annotations in the format asked for (__annotate__).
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

// __code__: a code object holding what inspect reads of a function's code (the parameters'
// names and number, and whether the one parameter is *args), made at the first read and kept.
// It runs nothing: made by PyCode_NewEmpty, it raises when executed.
PyObject* function_code(PyObject* self, void*) noexcept {
    Function& fn = *reinterpret_cast<Function*>(self);
    if (fn.code) return Py_NewRef(fn.code);
    const FunctionDef& def = *fn.def;
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("", def.name, 0)));
    Ref replace = empty ? getattr<"replace">(empty.get()) : Ref();
    PyObject* keywords = replace ? kwnames<"co_argcount", "co_nlocals", "co_varnames", "co_flags">() : nullptr;
    Py_ssize_t count = PyTuple_GET_SIZE(fn.param_names);
    Ref argcount = Ref::steal(keywords ? PyLong_FromSsize_t(def.variadic() ? 0 : count) : nullptr);
    Ref nlocals = Ref::steal(argcount ? PyLong_FromSsize_t(count) : nullptr);
    // A def's code is optimized and has locals of its own; *args sets CO_VARARGS.
    Ref flags = Ref::steal(nlocals ? PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS | (def.variadic() ? CO_VARARGS : 0))
                                   : nullptr);
    if (!flags) return nullptr;
    PyObject* args[] = {nullptr, argcount.get(), nlocals.get(), fn.param_names, flags.get()};
    Ref code = Ref::steal(PyObject_Vectorcall(replace.get(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
    if (!code) return nullptr;
    if (!fn.code) fn.code = code.release();
    return Py_NewRef(fn.code);
}

// __kwdefaults__: no parameter is keyword-only.
PyObject* function_kwdefaults(PyObject*, void*) noexcept { Py_RETURN_NONE; }

// __reduce__: pickled and copied by reference, as a Python function is: pickle imports
// __module__, finds __qualname__ in it and refuses the function unless that is the function
// itself. A property's getter is therefore refused, as a Python one is: its qualified name
// leads to the property.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

}  // namespace zembric::rt
