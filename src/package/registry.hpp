// The modules held by the shared object, and how the import system finds them.
#pragma once

#include "runtime/ref.hpp"

#include <span>

namespace zembric::package {

struct Entry;

// Fills a module's namespace: returns 0, or -1 with the exception set.
using Body = int (*)(PyObject* module, const Entry& entry) noexcept;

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

// --- Once-per-process state, made by set_up() at the first run of the package body --------

// Determines the shared object's directory, puts the finder on sys.meta_path and gives the
// entries their full names. Each part is done once; a part that failed is tried again by the
// next import, and no part is ever repeated after it succeeded.
int set_up(PyObject* package) noexcept;

// dir/zembric/__init__.py for the package, dir/zembric/_app.py for a submodule: never read.
rt::Ref nominal_file(const Entry& entry) noexcept;
// dir/zembric
rt::Ref package_directory() noexcept;

// The module bodies, one per entry.
int package_body(PyObject* module, const Entry& entry) noexcept;
int preamble(PyObject* module, const Entry& entry) noexcept;  // run first by every body

}  // namespace zembric::package

namespace zembric::bridge {
int util_body(PyObject* module, const package::Entry& entry) noexcept;
}
namespace zembric::apps {
int app_body(PyObject* module, const package::Entry& entry) noexcept;
}
namespace zembric::launchers {
int launcher_body(PyObject* module, const package::Entry& entry) noexcept;
}
