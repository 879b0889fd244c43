// The module attributes every module gets before its body runs.
#pragma once

#include "package/registry.hpp"

namespace zembric::package {

// Sets __package__, __builtins__ (when missing), __loader__, __spec__, __doc__, __file__,
// __path__ (the package's), __spec__'s location and __cached__ (where the interpreter still
// sets it) on the module of `entry`: 0, or -1 with the exception set.
int preamble(PyObject* module, const Entry& entry) noexcept;

}  // namespace zembric::package
