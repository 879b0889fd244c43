// The class statement, done through the C API.
#include "runtime/classes.hpp"

#include "runtime/compat.hpp"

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
// room, and so never grows inside type() (dict_with_room() says why that matters).
Ref prepare(PyObject* meta, PyObject* name, PyObject* bases, Py_ssize_t entries) noexcept {
    if (meta == reinterpret_cast<PyObject*>(&PyType_Type)) return Ref::steal(dict_with_room(entries + 8));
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

Ref make_member(StaticRef<Member> member, const Scope& scope, PyObject* class_qualname, const Made& makes) noexcept {
    Ref function = make_function(member.member(&Member::function), scope.globals, class_qualname);
    if (function) reinterpret_cast<Function*>(function.get())->made = makes;
    if (!function || !member->property) return function;
    Ref property = scope.load<"property">();
    return Ref::steal(property ? PyObject_CallOneArg(property.get(), function.get()) : nullptr);
}

}  // namespace

Ref make_class(const ClassDef& def, PyObject* globals) noexcept {
    PyObject* module_key = interned<"__module__">();
    PyObject* qualname_key = module_key ? interned<"__qualname__">() : nullptr;
    if (!qualname_key || !interned<"__prepare__">()) return {};
    Ref builtins = builtins_for(globals);
    if (!builtins) return {};
    Scope scope{globals, builtins.get()};
    Ref bases = Ref::steal(def.bases ? def.bases(scope) : PyTuple_New(0));
    if (!bases) return {};
    Ref meta = metaclass_for(bases.get());
    Ref name = Ref::steal(meta ? PyUnicode_FromString(def.name) : nullptr);
    if (!name) return {};
    Ref ns = prepare(meta.get(), name.get(), bases.get(), 2 + static_cast<Py_ssize_t>(def.members.size()));
    if (!ns) return {};

    // The class body: `__module__ = __name__`, `__qualname__ = ...`, then the members.
    Ref module = scope.load<"__name__">();
    if (!module || PyObject_SetItem(ns.get(), module_key, module.get()) < 0) return {};
    if (PyObject_SetItem(ns.get(), qualname_key, name.get()) < 0) return {};
    for (StaticRef<Member> member : def.members) {
        Ref value = make_member(member, scope, name.get(), def.makes);
        if (!value || PyMapping_SetItemString(ns.get(), member->function.name, value.get()) < 0) return {};
    }

    PyObject* args[] = {name.get(), bases.get(), ns.get()};
    return Ref::steal(PyObject_Vectorcall(meta.get(), args, 3, nullptr));
}

}  // namespace zembric::rt
