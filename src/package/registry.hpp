// The modules the shared object holds, as data: each one's name, body, package flag and full
// name. The table itself is the package's (package.cpp), which names the bodies.
#pragma once

#include "runtime/ref.hpp"

#include <cstddef>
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

inline constexpr std::size_t kEntries = 4;

// The entries in search order; the first is the package itself. Defined beside the table.
std::span<Entry, kEntries> registry() noexcept;

// The entry whose full name is `full_name`; null when none, or before the names are given
// (never raises).
Entry* find_entry(PyObject* full_name) noexcept;

// Gives every entry its full name, from the name the package was loaded under: as P.zembric
// (inside another package), every entry below it gets the prefix P. All or none are given.
int give_full_names(PyObject* package) noexcept;

}  // namespace zembric::package
