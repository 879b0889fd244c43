// The modules held by the shared object, and how the import system finds and runs them.
#pragma once

#include "runtime/ref.hpp"

#include <span>

namespace zembric::package {

// A module's own steps, run on its namespace after the preamble: returns 0, or -1 with the
// exception set.
using Body = int (*)(PyObject* module) noexcept;

struct Entry {
    const char* name;  // the dotted name as built in; nominal files are made from it
    Body body;
    bool is_package;
    rt::ProcessRef full_name;  // str: `name`, with the parent package's prefix after prefixing
};

// The four entries in search order; the first is the package itself.
std::span<Entry> registry() noexcept;

// The entry whose full name is `full_name`; null when none (never raises).
Entry* find_entry(PyObject* full_name) noexcept;

// Runs the module of `entry` on `module`: for the package the once-per-process set-up first,
// then the preamble, then the body. A package that fails leaves sys.modules, so that its
// import raises and a later one starts over; the exception is kept as it was.
int exec_entry(PyObject* module, const Entry& entry) noexcept;

// The module attributes every module gets before its body runs (__package__, __loader__,
// __spec__, __file__, ...).
int preamble(PyObject* module, const Entry& entry) noexcept;

// --- Once-per-process state, made by set_up() at the first run of the package ------------

// Determines the shared object's directory, puts the finder on sys.meta_path and gives the
// entries their full names. Each part is done once; a part that failed is tried again by the
// next import, and no part is ever repeated after it succeeded.
int set_up(PyObject* package) noexcept;

// dir/zembric/__init__.py for the package, dir/zembric/_app.py for a submodule: never read.
rt::Ref nominal_file(const Entry& entry) noexcept;
// dir/zembric
rt::Ref package_directory() noexcept;

}  // namespace zembric::package
