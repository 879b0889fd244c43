// Shared members of handles and catalogues.
#include "bridge/members.hpp"

namespace zembric::bridge {

rt::Ref split_lines(PyObject* text) noexcept {
    if (PyUnicode_CheckExact(text)) return rt::Ref::steal(PyUnicode_Splitlines(text, 0));
    return rt::call_method<"splitlines">(text);
}

PyObject* store_name(rt::Function&, PyObject* const* args, Py_ssize_t) noexcept {
    PyObject* name = rt::interned<"name">();
    if (!name || PyObject_SetAttr(args[0], name, args[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* contains_via_keys(rt::Function&, PyObject* const* args, Py_ssize_t) noexcept {
    rt::Ref keys = rt::call_method<"keys">(args[0]);
    int found = keys ? PySequence_Contains(keys.get(), args[1]) : -1;
    return found < 0 ? nullptr : PyBool_FromLong(found);
}

}  // namespace zembric::bridge
