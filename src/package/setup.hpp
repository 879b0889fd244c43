// How the package's modules run: the once-per-process set-up at the package's first run (the
// shared object's directory, the finder on sys.meta_path, the entries' full names), then each
// module's preamble and body.
#pragma once

#include "package/registry.hpp"

namespace zembric::package {

// Runs the module of `entry` on `module`: for the package the once-per-process set-up first,
// then the preamble, then the body. Only the main interpreter runs them: in any other, an
// ImportError. A package that fails leaves sys.modules, so that its import raises and a later
// one starts over; the exception is kept as it was.
int exec_entry(PyObject* module, const Entry& entry) noexcept;

// Determines the shared object's directory, puts the finder on sys.meta_path and gives the
// entries their full names. Each part is done once; a part that failed is tried again by the
// next import, and no part is ever repeated after it succeeded.
int set_up(PyObject* package) noexcept;

// dir/zembric/__init__.py for the package, dir/zembric/_app.py for a submodule: never read.
rt::Ref nominal_file(const Entry& entry) noexcept;
// dir/zembric
rt::Ref package_directory() noexcept;

}  // namespace zembric::package
