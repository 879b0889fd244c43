// The class statement, done through the C API.
#include "runtime/classes.hpp"

namespace zembric::rt {

namespace {

// The most derived metaclass of the bases, as the class statement picks it.
Ref metaclass_for(PyObject* bases) noexcept {
    if (PyTuple_GET_SIZE(bases) == 0) return Ref::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    PyTypeObject* winner = Py_TYPE(PyTuple_GET_ITEM(bases, 0));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        return {};
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

// metaclass.__prepare__(name, bases), or a plain dict when it has none. For `type` itself,
// whose __prepare__ gives a new empty dict, that dict is made with room for `entries` and
// what type() adds to its copy of it (__dict__, __weakref__, __doc__): the copy keeps the
// room, and so never grows inside type(), where CPython 3.13.0 corrupts a class dictionary
// whose growing fails (dict setdefault reports success with the MemoryError pending).
Ref prepare(PyObject* meta, PyObject* name, PyObject* bases, Py_ssize_t entries) noexcept {
    if (meta == reinterpret_cast<PyObject*>(&PyType_Type)) return Ref::steal(_PyDict_NewPresized(entries + 8));
    PyObject* prepare_method;
    if (PyObject_GetOptionalAttr(meta, interned<"__prepare__">(), &prepare_method) < 0) return {};
    if (!prepare_method) return Ref::steal(PyDict_New());
    Ref method = Ref::steal(prepare_method);
    PyObject* args[] = {name, bases};
    Ref ns = Ref::steal(PyObject_Vectorcall(method.get(), args, 2, nullptr));
    if (ns && !PyMapping_Check(ns.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     reinterpret_cast<PyTypeObject*>(meta)->tp_name, Py_TYPE(ns.get())->tp_name);
        return {};
    }
    return ns;
}

Ref make_member(const Member& member, const Scope& scope, PyObject* class_qualname) noexcept {
    Ref function = make_function(member.function, scope.globals, class_qualname);
    if (!function || !member.property) return function;
    Ref property = scope.load<"property">();
    return Ref::steal(property ? PyObject_CallOneArg(property.get(), function.get()) : nullptr);
}

// type.__call__(cls, *args, **kwargs), for the calls that construct() does not take itself.
PyObject* call_type(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Ref positional = Ref::steal(PyTuple_New(nargs));
    if (!positional) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    Ref keywords;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        keywords = Ref::steal(PyDict_New());
        if (!keywords) return nullptr;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return nullptr;
    }
    return PyType_Type.tp_call(cls, positional.get(), keywords.get());
}

// Calling a class: what type.__call__ does for a class that keeps object.__new__ and whose
// __init__, as found on it now, is a native function: allocate, then __init__(self, ...),
// which must return None. The argument tuple and the slot wrapper in between are left out.
// Any other class (its __init__ or __new__ rebound, a subclass's own __init__) is called by
// type.__call__ itself.
PyObject* construct(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    auto* cls = reinterpret_cast<PyTypeObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkwargs = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* init_name = interned<"__init__">();
    PyObject* init = nullptr;  // borrowed
    constexpr Py_ssize_t kMaxArgs = 8;
    if (init_name && cls->tp_new == PyBaseObject_Type.tp_new && !(cls->tp_flags & Py_TPFLAGS_IS_ABSTRACT) &&
        nargs + nkwargs < kMaxArgs)
        init = _PyType_Lookup(cls, init_name);
    if (!init || Py_TYPE(init) != &FunctionType) {
        PyErr_Clear();  // interned<>() may have failed; type.__call__ reports its own errors
        return call_type(callable, args, nargs, kwnames);
    }
    Ref self = Ref::steal(cls->tp_alloc(cls, 0));
    if (!self) return nullptr;
    PyObject* argv[kMaxArgs];
    argv[0] = self.get();
    for (Py_ssize_t i = 0; i < nargs + nkwargs; ++i) argv[i + 1] = args[i];
    Ref init_ref = Ref::borrow(init);  // the call may rebind __init__
    Ref result = Ref::steal(PyObject_Vectorcall(init_ref.get(), argv, nargs + 1, kwnames));
    if (!result) return nullptr;
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return self.release();
}

}  // namespace

Ref make_class(const ClassDef& def, PyObject* globals) noexcept {
    PyObject* module_key = interned<"__module__">();
    PyObject* qualname_key = interned<"__qualname__">();
    if (!module_key || !qualname_key || !interned<"__prepare__">()) return {};
    Ref builtins = builtins_for(globals);
    if (!builtins) return {};
    Scope scope{globals, builtins.get()};
    Ref bases = Ref::steal(def.bases ? def.bases(scope) : PyTuple_New(0));
    if (!bases) return {};
    Ref meta = metaclass_for(bases.get());
    Ref name = Ref::steal(meta ? PyUnicode_FromString(def.name) : nullptr);
    if (!name) return {};
    Ref ns = prepare(meta.get(), name.get(), bases.get(), 2 + std::ssize(def.members));
    if (!ns) return {};

    // The class body: `__module__ = __name__`, `__qualname__ = ...`, then the members.
    Ref module = scope.load<"__name__">();
    if (!module || PyObject_SetItem(ns.get(), module_key, module.get()) < 0) return {};
    if (PyObject_SetItem(ns.get(), qualname_key, name.get()) < 0) return {};
    for (const Member& member : def.members) {
        Ref value = make_member(member, scope, name.get());
        if (!value || PyMapping_SetItemString(ns.get(), member.function.name, value.get()) < 0) return {};
    }

    PyObject* args[] = {name.get(), bases.get(), ns.get()};
    Ref cls = Ref::steal(PyObject_Vectorcall(meta.get(), args, 3, nullptr));
    // A plain class gets the shorter way of being called; construct() checks at every call
    // that it still applies.
    if (cls && Py_IS_TYPE(cls.get(), &PyType_Type))
        reinterpret_cast<PyTypeObject*>(cls.get())->tp_vectorcall = construct;
    return cls;
}

}  // namespace zembric::rt
