// A class as its module made it. A body that makes instances of such a class (a catalogue making
// handles) may make them the short way, as the class's own __init__ would, while the name it
// looks up late is still bound to that very class, unchanged; otherwise it calls the class.
#pragma once

#include "runtime/compat.hpp"

#include <cstdint>

namespace zembric::rt {

// The class's identity (its address: compared, never followed, so the record keeps nothing
// alive) and the version tag the class had when the module made it. The interpreter takes a
// class's tag away at any change of the class or of its bases (an attribute set or deleted,
// __bases__ assigned) and later gives it one it never gave before in that interpreter: the
// same object with the same tag is the class unchanged, and another object at the same address
// has another tag. The empty record (identity 0) matches nothing.
struct Made {
    std::uintptr_t identity = 0;
    unsigned int tag = 0;
};

// Records `cls`, called right after the module made it, when it is a class of `type` itself
// on `object` alone whose instances object.__new__ allocates and object.__setattr__ sets
// attributes on: what the short way takes for granted besides the class's own __init__, which
// the caller checks. Making a class runs code that may change it (the __set_name__ of the
// members), so that is checked, not assumed; from the record on, the tag answers for it. The
// empty record where the interpreter has no tag to give (compat.hpp).
inline Made made_now(PyObject* cls) noexcept {
    if (!PyType_CheckExact(cls)) return {};
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_base != &PyBaseObject_Type || type->tp_new != PyBaseObject_Type.tp_new ||
        type->tp_alloc != PyType_GenericAlloc || type->tp_setattro != PyObject_GenericSetAttr)
        return {};
    unsigned int tag = compat::assign_version_tag(type);
    return tag ? Made{reinterpret_cast<std::uintptr_t>(cls), tag} : Made{};
}

// Whether `cls` is the recorded class, still of the metatype `type` itself, and unchanged.
inline bool still_as_made(const Made& made, PyObject* cls) noexcept {
    return reinterpret_cast<std::uintptr_t>(cls) == made.identity && PyType_CheckExact(cls) &&
           reinterpret_cast<PyTypeObject*>(cls)->tp_version_tag == made.tag;
}

}  // namespace zembric::rt
