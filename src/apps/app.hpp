// The body of the module `zembric._app`; app.cpp opens with the Python it amounts to.
#pragma once

#include "runtime/ref.hpp"

namespace zembric::apps {

// Runs the module's statements in its namespace, once its __name__, __spec__, __loader__ and
// the like are in place: 0, or -1 with the exception set.
int app_body(PyObject* module) noexcept;

}  // namespace zembric::apps
