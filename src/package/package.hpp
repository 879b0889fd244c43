// The body of the package `zembric`; package.cpp opens with the Python it amounts to.
#pragma once

#include "runtime/ref.hpp"

namespace zembric::package {

// Runs the package's statements (its from-imports and __all__) in its namespace, once its
// __path__, __spec__ and the like are in place: 0, or -1 with the exception set.
int package_body(PyObject* module) noexcept;

}  // namespace zembric::package
