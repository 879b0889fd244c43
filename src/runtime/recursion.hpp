// The interpreter's recursion guard, around native code that calls back into Python: a cycle
// of calls that never runs Python code then ends in RecursionError, as one through the
// interpreter's own built-ins does, before the C stack runs out.
#pragma once

#include "runtime/ref.hpp"

namespace zembric::rt {

// The recursion units one guarded call takes. CPython 3.13 allows 10000 nested C calls per
// thread, which leaves about 800 bytes of the usual 8 MiB stack to each; a turn of a cycle
// through this module's functions takes at most about 650 on x86_64, so one unit, as the
// interpreter's built-ins take. AddressSanitizer's redzones make the module's frames several
// times larger (up to 2 KiB a turn): a sanitizer build takes four units a call, as CPython
// built with it lowers its own limit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kRecursionUnits = 4;
#else
inline constexpr int kRecursionUnits = 1;
#endif

// body() inside the guard; null with RecursionError set when the limit is reached.
template <typename Body>
PyObject* guarded(Body body) noexcept {
    int entered = 0;
    while (entered < kRecursionUnits && Py_EnterRecursiveCall(" while calling a Python object") == 0) ++entered;
    PyObject* result = entered == kRecursionUnits ? body() : nullptr;
    while (entered-- > 0) Py_LeaveRecursiveCall();
    return result;
}

}  // namespace zembric::rt
