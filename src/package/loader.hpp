// submodule_loader: the finder on sys.meta_path and the loader of every module of the package.
#pragma once

#include "package/registry.hpp"

namespace zembric::package {

// A new loader bound to `entry`; with null, the finder that refers to no entry.
rt::Ref new_loader(const Entry* entry) noexcept;

// The type itself, which module specs name as their loader (its operations are static).
PyObject* loader_type() noexcept;

}  // namespace zembric::package
