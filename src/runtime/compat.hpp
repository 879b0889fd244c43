// What depends on the interpreter's version: the few places where the public C API does not
// do what is needed, each behind a check of the version whose headers the module is built with.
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

}  // namespace zembric::rt
