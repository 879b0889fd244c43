// The native function type: the call and its argument binding, method binding, the function
// attributes, the type object and construction. Introspection and pickling are in
// function_introspection.cpp.
#include "runtime/function.hpp"

#include "runtime/compat.hpp"
#include "runtime/function_introspection.hpp"
#include "runtime/recursion.hpp"
#include "runtime/static_type.hpp"

#include <cstddef>

namespace zembric::rt {

namespace {

Function& as_function(PyObject* self) noexcept { return *reinterpret_cast<Function*>(self); }

// --- Argument binding, with the messages the interpreter gives for Python functions -------

PyObject* too_many_positional(const Function& fn, Py_ssize_t given) noexcept {
    Py_ssize_t count = PyTuple_GET_SIZE(fn.param_names);
    Py_ssize_t ndefaults = fn.defaults ? PyTuple_GET_SIZE(fn.defaults) : 0;
    Ref takes = Ref::steal(ndefaults ? PyUnicode_FromFormat("from %zd to %zd", count - ndefaults, count)
                                     : PyUnicode_FromFormat("%zd", count));
    if (!takes) return nullptr;
    bool plural = ndefaults || count != 1;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", fn.qualname,
                 takes.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
    return nullptr;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
PyObject* missing_arguments(const Function& fn, PyObject* const* bound) noexcept {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fn.param_names); ++i) {
        if (bound[i]) continue;
        Ref quoted = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(fn.param_names, i)));
        if (!quoted || PyList_Append(names.get(), quoted.get()) < 0) return nullptr;
    }
    Py_ssize_t n = PyList_GET_SIZE(names.get());
    Ref listed;
    if (n == 1) {
        listed = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else {
        Ref last = Ref::borrow(PyList_GET_ITEM(names.get(), n - 1));
        if (PyList_SetSlice(names.get(), n - 1, n, nullptr) < 0) return nullptr;
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        Ref head = Ref::steal(comma ? PyUnicode_Join(comma.get(), names.get()) : nullptr);
        if (!head) return nullptr;
        listed = Ref::steal(PyUnicode_FromFormat(n == 2 ? "%U and %U" : "%U, and %U", head.get(), last.get()));
        if (!listed) return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", fn.qualname, n,
                 n == 1 ? "" : "s", listed.get());
    return nullptr;
}

// The parameter name closest to a mistyped keyword, as the interpreter suggests it for a
// Python function (its own routine, through _suggestions); null when none is close or it
// cannot be had.
Ref suggested_keyword(const Function& fn, PyObject* keyword) noexcept {
    if (!compat::kKeywordSuggestions || fn.def->variadic()) return {};
    Ref suggestions = Ref::steal(PyImport_ImportModule("_suggestions"));
    Ref candidates = Ref::steal(suggestions ? PySequence_List(fn.param_names) : nullptr);
    Ref generate = candidates ? getattr<"_generate_suggestions">(suggestions.get()) : Ref();
    Ref suggestion = generate ? call(generate.get(), candidates.get(), keyword) : Ref();
    PyErr_Clear();  // without a suggestion, the message is the plain one
    if (!suggestion || !PyUnicode_Check(suggestion.get())) return {};
    return suggestion;
}

PyObject* unexpected_keyword(const Function& fn, PyObject* keyword) noexcept {
    if (Ref suggestion = suggested_keyword(fn, keyword)) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     fn.qualname, keyword, suggestion.get());
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn.qualname, keyword);
    return nullptr;
}

// Index of the parameter called `keyword`, or -1.
Py_ssize_t parameter_index(const Function& fn, PyObject* keyword) noexcept {
    Py_ssize_t count = PyTuple_GET_SIZE(fn.param_names);
    for (Py_ssize_t i = 0; i < count; ++i)  // callers' keywords are usually the same interned strs
        if (PyTuple_GET_ITEM(fn.param_names, i) == keyword) return i;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(fn.param_names, i), keyword) == 0) return i;
    return -1;
}

// The body, inside the recursion guard. A body calls back into Python (a module-level name,
// an attribute, `in`), which can lead to this function again without a Python frame in
// between (a class whose __contains__ is a native __getitem__, a runner rebound to a member).
// Every way of calling the function (vectorcall, tp_call, property, partial) comes here.
PyObject* run_body(Function& fn, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&] { return fn.def->impl(fn, args, nargs); });
}

PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    Function& fn = as_function(callable);
    const FunctionDef& def = *fn.def;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkwargs = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (def.variadic()) {
        if (nkwargs) return unexpected_keyword(fn, PyTuple_GET_ITEM(kwnames, 0));
        return run_body(fn, args, nargs);
    }

    Py_ssize_t count = PyTuple_GET_SIZE(fn.param_names);
    if (nargs > count) return too_many_positional(fn, nargs);
    PyObject* bound[kMaxParams] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    for (Py_ssize_t k = 0; k < nkwargs; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = parameter_index(fn, keyword);
        if (i < 0) return unexpected_keyword(fn, keyword);
        if (bound[i]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", fn.qualname, keyword);
            return nullptr;
        }
        bound[i] = args[nargs + k];
    }
    // The body may rebind __defaults__; the tuple whose items it was given must outlive the call.
    Ref defaults = Ref::borrow(fn.defaults);
    Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    bool missing = false;
    for (Py_ssize_t i = nargs; i < count; ++i) {
        Py_ssize_t d = i - (count - ndefaults);
        if (!bound[i] && d >= 0) bound[i] = PyTuple_GET_ITEM(defaults.get(), d);
        missing |= !bound[i];
    }
    if (missing) return missing_arguments(fn, bound);
    return run_body(fn, bound, count);
}

// --- Type slots -------------------------------------------------------------------------

// Found on a class, the function is itself; found through an instance, a bound method.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self).qualname, self);
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Function& fn = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn.globals);
    Py_VISIT(fn.builtins);
    Py_VISIT(fn.param_names);
    Py_VISIT(fn.name);
    Py_VISIT(fn.qualname);
    Py_VISIT(fn.module);
    Py_VISIT(fn.doc);
    Py_VISIT(fn.annotations);
    Py_VISIT(fn.annotate);
    Py_VISIT(fn.defaults);
    Py_VISIT(fn.code);
    Py_VISIT(fn.dict);
    return 0;
}

// Breaks the cycles the function is part of. __name__ and __qualname__ may be str subclasses
// that refer back, so they become the empty str (immortal, and never failing to be had),
// since repr and the argument errors need a str there. The parameter names stay: a tuple of
// exact strs that no one can reach to set, and what a call binds its arguments by.
int clear(PyObject* self) noexcept {
    Function& fn = as_function(self);
    Py_CLEAR(fn.globals);
    Py_CLEAR(fn.builtins);
    Py_SETREF(fn.name, PyUnicode_New(0, 0));
    Py_SETREF(fn.qualname, PyUnicode_New(0, 0));
    Py_CLEAR(fn.module);
    Py_CLEAR(fn.doc);
    Py_CLEAR(fn.annotations);
    Py_CLEAR(fn.annotate);
    fn.own_annotate = false;
    Py_CLEAR(fn.defaults);
    Py_CLEAR(fn.code);
    Py_CLEAR(fn.dict);
    return 0;
}

void dealloc(PyObject* self) noexcept {
    Function& fn = as_function(self);
    PyObject_GC_UnTrack(self);
    if (fn.weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    Py_CLEAR(fn.param_names);
    Py_CLEAR(fn.name);
    Py_CLEAR(fn.qualname);
    PyObject_GC_Del(self);
}

// --- Attributes, with the checks Python functions make on assignment -----------------------

int set_str(PyObject*& slot, PyObject* value, const char* attribute) noexcept {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self).name); }
int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_str(as_function(self).name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self).qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_str(as_function(self).qualname, value, "__qualname__");
}

// --- Annotations --------------------------------------------------------------------------
//
// Up to 3.13 they are evaluated when the function is made. From 3.14 on (compat.hpp), at the
// first read of __annotations__, through __annotate__: the function's own (own_annotate; made
// as a bound method at the first read of __annotate__), one assigned, or none.

// The annotations, taken as scope.taken asks, in the function's module now: the parameters
// in order, then the return. For FORWARDREF, an annotation that fails otherwise than by a name
// not defined becomes a ForwardRef of its text, as annotationlib makes it.
Ref make_annotations(const FunctionDef& def, const Scope& scope) noexcept {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return {};
    auto add = [&](const char* key, Expr annotation) {
        if (!annotation) return true;
        Ref value = Ref::steal(annotation(scope));
        if (!value && scope.as(Taken::forward_ref) && PyErr_ExceptionMatches(PyExc_Exception)) {
            PyErr_Clear();
            Scope as_source = scope;
            as_source.taken = Taken::source;
            Ref text = Ref::steal(annotation(as_source));
            value = Ref::steal(text ? expr::detail::forward_ref(text.get(), scope.owner) : nullptr);
        }
        return value && PyDict_SetItemString(annotations.get(), key, value.get()) == 0;
    };
    for (Py_ssize_t i = 0; i < def.arity(); ++i)
        if (!add(def.params[i].name, def.params[i].annotation)) return {};
    if (!add("return", def.returns)) return {};
    return annotations;
}

// __annotate__(format), as the compiler makes it for a `def`: a format up to 2 (VALUE, and
// VALUE_WITH_FAKE_GLOBALS) gives the values. FORWARDREF (3) and STRING (4), for which a
// compiled __annotate__ leaves annotationlib to run its code in made-up globals, are answered
// from the expressions themselves; anything else is NotImplementedError.
PyObject* annotate(PyObject* self, PyObject* format) noexcept {
    Function& fn = as_function(self);
    Ref two = Ref::steal(PyLong_FromLong(2));
    int beyond_value = two ? PyObject_RichCompareBool(format, two.get(), Py_GT) : -1;
    if (beyond_value < 0) return nullptr;
    Scope scope = fn.scope();
    if (beyond_value) {
        long number = PyLong_Check(format) ? PyLong_AsLong(format) : -1;
        if (number == -1) PyErr_Clear();
        if (number != 3 && number != 4) {
            PyErr_SetNone(PyExc_NotImplementedError);
            return nullptr;
        }
        scope.taken = number == 3 ? Taken::forward_ref : Taken::source;
        scope.owner = self;
    }
    return make_annotations(*fn.def, scope).release();
}

PyMethodDef annotate_method = {"__annotate__", annotate, METH_O, nullptr};

PyObject* get_annotations(PyObject* self, void*) noexcept {
    Function& fn = as_function(self);
    if (fn.annotations) return Py_NewRef(fn.annotations);
    Ref annotations;
    if (fn.own_annotate) {
        annotations = make_annotations(*fn.def, fn.scope());
    } else if (fn.annotate) {
        Ref annotate_ref = Ref::borrow(fn.annotate);  // the call may replace it
        Ref one = Ref::steal(PyLong_FromLong(1));
        annotations = Ref::steal(one ? PyObject_CallOneArg(annotate_ref.get(), one.get()) : nullptr);
        if (annotations && !PyDict_Check(annotations.get())) {
            PyErr_Format(PyExc_TypeError, compat::kAnnotateNotDict, Py_TYPE(annotations.get())->tp_name);
            return nullptr;
        }
    } else {
        annotations = Ref::steal(PyDict_New());
    }
    if (!annotations) return nullptr;
    if (!fn.annotations) fn.annotations = annotations.new_ref();  // the call may have set them
    return Py_NewRef(fn.annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Function& fn = as_function(self);
    Py_XSETREF(fn.annotations, Py_XNewRef(value));
    if (compat::kDeferredAnnotations) {  // annotations given or taken away replace the way to make them
        Py_CLEAR(fn.annotate);
        fn.own_annotate = false;
    }
    return 0;
}

PyObject* get_annotate(PyObject* self, void*) noexcept {
    Function& fn = as_function(self);
    if (fn.own_annotate && !fn.annotate) fn.annotate = PyCFunction_New(&annotate_method, self);
    if (fn.annotate) return Py_NewRef(fn.annotate);
    return fn.own_annotate ? nullptr : Py_NewRef(Py_None);
}
int set_annotate(PyObject* self, PyObject* value, void*) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Function& fn = as_function(self);
    Py_XSETREF(fn.annotate, value == Py_None ? nullptr : Py_NewRef(value));
    fn.own_annotate = false;
    if (value != Py_None) Py_CLEAR(fn.annotations);
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) noexcept {
    Function& fn = as_function(self);
    return Py_NewRef(fn.defaults ? fn.defaults : Py_None);
}
int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_function(self).defaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) noexcept {
    Function& fn = as_function(self);
    return Py_NewRef(fn.globals ? fn.globals : Py_None);  // None once the collector cleared it
}

// __module__ and __doc__ take any object; deleted, they read as None.
PyObject* get_module(PyObject* self, void*) noexcept {
    Function& fn = as_function(self);
    return Py_NewRef(fn.module ? fn.module : Py_None);
}
int set_module(PyObject* self, PyObject* value, void*) noexcept {
    Py_XSETREF(as_function(self).module, Py_XNewRef(value));
    return 0;
}
PyObject* get_doc(PyObject* self, void*) noexcept {
    Function& fn = as_function(self);
    return Py_NewRef(fn.doc ? fn.doc : Py_None);
}
int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    Py_XSETREF(as_function(self).doc, Py_XNewRef(value));
    return 0;
}

PyMethodDef methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {},
};

PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    // Up to 3.13, inspect takes the signature the function makes; from 3.14 on, it builds one in
    // the annotation format it is asked for, from what it reads of a Python function.
    compat::kDeferredAnnotations ? PyGetSetDef{"__annotate__", get_annotate, set_annotate, nullptr, nullptr}
                                 : PyGetSetDef{"__signature__", function_signature, set_function_signature},
    compat::kDeferredAnnotations ? PyGetSetDef{"__code__", function_code} : PyGetSetDef{},
    compat::kDeferredAnnotations ? PyGetSetDef{"__kwdefaults__", function_kwdefaults} : PyGetSetDef{},
    {},
};

// --- Construction -----------------------------------------------------------------------

// The defaults of the trailing parameters that have one, as a tuple; null (none) when none has.
bool make_defaults(const FunctionDef& def, const Scope& scope, Ref& out) noexcept {
    Py_ssize_t count = def.arity(), first = count;
    while (first > 0 && def.params[first - 1].default_value) --first;
    if (first == count) return true;
    out = Ref::steal(PyTuple_New(count - first));
    if (!out) return false;
    for (Py_ssize_t i = first; i < count; ++i) {
        PyObject* value = def.params[i].default_value(scope);
        if (!value) return false;
        PyTuple_SET_ITEM(out.get(), i - first, value);
    }
    return true;
}

Ref make_param_names(const FunctionDef& def) noexcept {
    Ref names = Ref::steal(PyTuple_New(def.arity()));
    if (!names) return {};
    for (Py_ssize_t i = 0; i < def.arity(); ++i) {
        PyObject* name = PyUnicode_InternFromString(def.params[i].name);
        if (!name) return {};
        PyTuple_SET_ITEM(names.get(), i, name);
    }
    return names;
}

}  // namespace

PyTypeObject FunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zembric.native_function",  // __module__ is what precedes the dot
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_traverse = traverse,
    .tp_clear = clear,
    .tp_weaklistoffset = offsetof(Function, weakrefs),
    .tp_methods = methods,
    .tp_getset = getset,
    .tp_descr_get = descr_get,
    .tp_dictoffset = offsetof(Function, dict),
};

Ref make_function(StaticRef<FunctionDef> static_def, PyObject* globals, PyObject* class_qualname) noexcept {
    const FunctionDef& def = *static_def;
    Ref builtins = builtins_for(globals);
    if (!builtins) return {};
    Scope scope{globals, builtins.get()};
    Ref defaults;
    if (!make_defaults(def, scope, defaults)) return {};
    Ref annotations;
    if (!compat::kDeferredAnnotations && !(annotations = make_annotations(def, scope))) return {};
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    if (!name) return {};
    Ref qualname = class_qualname ? Ref::steal(PyUnicode_FromFormat("%U.%U", class_qualname, name.get()))
                                  : Ref::borrow(name.get());
    if (!qualname) return {};
    PyObject* key = interned<"__name__">();
    PyObject* module;  // a function's __module__ is its module's __name__, when there is one
    if (!key || PyDict_GetItemRef(globals, key, &module) < 0) return {};
    Ref module_name = Ref::steal(module ? module : Py_NewRef(Py_None));
    Ref param_names = make_param_names(def);
    if (!param_names || ready_type(FunctionType) < 0) return {};

    Function* fn = PyObject_GC_New(Function, &FunctionType);
    if (!fn) return {};
    fn->vectorcall = vectorcall;
    fn->def = static_def.get();
    fn->globals = Py_NewRef(globals);
    fn->builtins = builtins.release();
    fn->param_names = param_names.release();
    fn->name = name.release();
    fn->qualname = qualname.release();
    fn->module = module_name.release();
    fn->doc = Py_NewRef(Py_None);
    fn->annotations = annotations.release();
    fn->annotate = nullptr;
    fn->own_annotate = compat::kDeferredAnnotations;
    fn->defaults = defaults.release();
    fn->code = nullptr;
    fn->dict = nullptr;
    fn->weakrefs = nullptr;
    fn->made = {};
    PyObject_GC_Track(fn);
    return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

}  // namespace zembric::rt
