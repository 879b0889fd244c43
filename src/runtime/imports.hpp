// `from <module> import <name>`, as the interpreter runs it inside a module body.
#pragma once

#include "runtime/ref.hpp"

namespace zembric::rt {

// Calls the built-in __import__ (looked up among the builtins at the first call, then reused)
// with (module, globals, None, (from_name,), level), and takes `from_name` from the module it
// returns as the interpreter's from-import does: the attribute; failing that, the submodule of
// that name in sys.modules; failing both, ImportError "cannot import name ...".
Ref import_from(PyObject* globals, const char* module, const char* from_name, int level) noexcept;

}  // namespace zembric::rt
