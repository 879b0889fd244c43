// Readying the types this module defines statically, so that a failure (MemoryError) can be
// retried by the next import.
#pragma once

#include "runtime/compat.hpp"

namespace zembric::rt {

// Entries that the interpreter adds to a type's dictionary besides its method, member and
// get-set tables: __doc__, __new__, the wrappers of the slots it fills (__repr__, __call__,
// __get__, __getattribute__, ...).
inline constexpr Py_ssize_t kTypeDictSpare = 40;

// PyType_Ready(&type), with two guards:
//  - the type's dictionary is made beforehand with room for every entry PyType_Ready puts
//    into it, so that it never grows there (dict_with_room() says why);
//  - PyType_Ready keeps whatever it did before failing, and a second call on such a half-made
//    type crashes: after a failure the type is put back as it was (what the failed attempt
//    made is left unreleased), so that the next call starts afresh.
inline int ready_type(PyTypeObject& type) noexcept {
    if (type.tp_flags & Py_TPFLAGS_READY) return 0;
    if (!type.tp_dict) {
        Py_ssize_t entries = kTypeDictSpare;
        for (const PyMethodDef* method = type.tp_methods; method && method->ml_name; ++method) ++entries;
        for (const PyMemberDef* member = type.tp_members; member && member->name; ++member) ++entries;
        for (const PyGetSetDef* getset = type.tp_getset; getset && getset->name; ++getset) ++entries;
        type.tp_dict = dict_with_room(entries);
        if (!type.tp_dict) return -1;
    }
    const PyTypeObject before = type;
    // A success with an error pending (as above) is a failure too.
    if (PyType_Ready(&type) == 0 && !PyErr_Occurred()) return 0;
    PyVarObject header = type.ob_base;  // the reference count, made immortal, and the metatype
    type = before;
    type.ob_base = header;
    type.tp_dict = nullptr;  // possibly half filled: the next attempt makes a new one
    return -1;
}

}  // namespace zembric::rt
