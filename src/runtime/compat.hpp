// What depends on the interpreter's version: CPython 3.13 (the device's), 3.14 and 3.15. Every
// version check of the module is here; the code asks these names. On 3.13 the module behaves
// as it always has; on a newer interpreter it follows that interpreter's conventions where
// they changed, and the public C API stands in for a private call where it does what is needed.
#pragma once

#include "runtime/ref.hpp"

namespace zembric::rt {

// A new, empty dict with room for `entries` entries before it grows. CPython 3.13.0's dict
// setdefault, when growing the dict fails, reports success with the MemoryError pending and
// counts an entry it never stored, which leaves the dict corrupt; PyType_Ready and type() fill
// a type's dictionary with setdefault. A dictionary made with room for everything they add
// never grows there. The 3.13 API has no public way to make a dict with room, so the private
// call stays, for the 3.13 line only (built with 3.13 headers, the object may meet 3.13.0).
inline PyObject* dict_with_room(Py_ssize_t entries) noexcept {
#if PY_VERSION_HEX < 0x030E0000
    return _PyDict_NewPresized(entries);
#else
    (void)entries;
    return PyDict_New();
#endif
}

namespace compat {

// The version tag of a class, assigned now if it has none yet; 0 where none can be had.
// The interpreter gives a class its tag lazily, at the first lookup through its attribute
// cache; runtime/made.hpp records the tag the moment the module has made the class, and only
// PyUnstable_Type_AssignVersionTag (unstable C API, 3.12 on) assigns one on demand. 3.14 and
// 3.15 keep the call as it is (they take the type lock around it, and stop giving one class new
// tags after 1000 changes, which only shuts the short way for good). On a free-threaded build
// other threads change tp_version_tag without the lock this module would need to read it: no
// tag there, and so no short way.
inline unsigned int assign_version_tag(PyTypeObject* type) noexcept {
#if defined(Py_GIL_DISABLED)
    (void)type;
    return 0;
#else
    return PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
#endif
}

// 3.14 (PEP 649, 749): a `def` no longer evaluates its annotations. The function carries
// __annotate__(format), and __annotations__ calls it at the first read and keeps the result.
inline constexpr bool kDeferredAnnotations = PY_VERSION_HEX >= 0x030E0000;

// The TypeError of __annotations__ when __annotate__ returns something else than a dict.
inline constexpr const char* kAnnotateNotDict = PY_VERSION_HEX >= 0x030F0000
                                                    ? "__annotate__() must return a dict, not %.100s"
                                                    : "__annotate__ returned non-dict of type '%.100s'";

// An unexpected keyword argument: a Python function's TypeError ends with "Did you mean
// 'x'?" when a parameter's name is close. 3.13's functions say so too, but the module's build
// for 3.13, the device's, keeps the message it has always given.
inline constexpr bool kKeywordSuggestions = PY_VERSION_HEX >= 0x030E0000;

// 3.15: the import system no longer sets __cached__ on modules (nor reads it for a ModuleSpec).
inline constexpr bool kModuleCached = PY_VERSION_HEX < 0x030F0000;

// 3.15: linecache (tracebacks, inspect) checks a module's __loader__ against its
// __spec__.loader and warns when they differ: each module's __spec__.loader is the module's
// own loader. Before, a submodule's __spec__.loader is the loader type, as the finder made it.
inline constexpr bool kSpecNamesModuleLoader = PY_VERSION_HEX >= 0x030F0000;

}  // namespace compat
}  // namespace zembric::rt
