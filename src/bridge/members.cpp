// Shared members of handles and catalogues.
#include "bridge/members.hpp"

namespace zembric::bridge {

rt::Ref split_lines(PyObject* text) noexcept {
    // An exact str is split directly; any other object, str subclasses included, goes through its
    // own splitlines method.
    if (PyUnicode_CheckExact(text)) return rt::Ref::steal(PyUnicode_Splitlines(text, 0));
    return rt::call_method<"splitlines">(text);
}

// handle_class_made recognises a class as made by comparing its __init__'s impl with this
// function's address.
PyObject* store_name(rt::Function&, PyObject* const* args, Py_ssize_t) noexcept {
    PyObject* name = rt::interned<"name">();
    if (!name || PyObject_SetAttr(args[0], name, args[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

int handle_class_made(PyObject* cls, rt::Made& made) noexcept {
    // Clearing the record first means every early return leaves it empty, so new_handle then calls
    // the class.
    made = {};
    if (!PyType_CheckExact(cls)) return 0;
    rt::Ref init = rt::getattr<"__init__">(cls);
    if (!init) return -1;
    // Only a builtin __init__ whose impl is store_name counts; a Python-level or other __init__
    // leaves the record empty.
    if (Py_IS_TYPE(init.get(), &rt::FunctionType) &&
        reinterpret_cast<rt::Function*>(init.get())->def->impl == store_name)
        made = rt::made_now(cls);
    return 0;
}

rt::Ref new_handle(const rt::Function& fn, PyObject* handle_class, PyObject* name) noexcept {
    // A class changed or rebound since it was recorded is called as usual.
    if (!rt::still_as_made(fn.made, handle_class)) return rt::Ref::steal(PyObject_CallOneArg(handle_class, name));
    PyObject* key = rt::interned<"name">();
    auto* type = reinterpret_cast<PyTypeObject*>(handle_class);
    rt::Ref handle = rt::Ref::steal(key ? type->tp_alloc(type, 0) : nullptr);
    // The generic store sets the attribute without looking up any __setattr__ on the class.
    if (!handle || PyObject_GenericSetAttr(handle.get(), key, name) < 0) return {};
    return handle;
}

PyObject* contains_via_keys(rt::Function&, PyObject* const* args, Py_ssize_t) noexcept {
    rt::Ref keys = rt::call_method<"keys">(args[0]);
    int found = keys ? PySequence_Contains(keys.get(), args[1]) : -1;
    return found < 0 ? nullptr : PyBool_FromLong(found);
}

}  // namespace zembric::bridge
