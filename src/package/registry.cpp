// The entries' names: the full names they are found by.
#include "package/registry.hpp"

#include <cstring>

namespace zembric::package {

Entry* find_entry(PyObject* full_name) noexcept {
    if (!PyUnicode_Check(full_name)) return nullptr;
    for (Entry& entry : registry())
        if (entry.full_name && PyUnicode_Compare(entry.full_name.get(), full_name) == 0) return &entry;
    return nullptr;
}

int give_full_names(PyObject* package) noexcept {
    rt::Ref name = rt::Ref::steal(PyModule_GetNameObject(package));
    if (!name) return -1;
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.get());
    Py_ssize_t dot = PyUnicode_FindChar(name.get(), '.', 0, length, -1);
    if (dot == -2) return -1;
    rt::Ref prefix = rt::Ref::steal(PyUnicode_Substring(name.get(), 0, dot + 1));  // "P." or ""
    rt::Ref last = rt::Ref::steal(prefix ? PyUnicode_Substring(name.get(), dot + 1, length) : nullptr);
    const char* last_utf8 = last ? PyUnicode_AsUTF8(last.get()) : nullptr;
    if (!last_utf8) return -1;
    std::size_t last_size = std::strlen(last_utf8);

    std::span<Entry, kEntries> entries = registry();
    rt::Ref full_names[kEntries];
    for (std::size_t i = 0; i < kEntries; ++i) {
        const char* built_in = entries[i].name;
        bool below = std::strncmp(built_in, last_utf8, last_size) == 0 &&
                     (built_in[last_size] == '\0' || built_in[last_size] == '.');
        full_names[i] = rt::Ref::steal(below ? PyUnicode_FromFormat("%U%s", prefix.get(), built_in)
                                             : PyUnicode_FromString(built_in));
        if (!full_names[i]) return -1;
    }
    for (std::size_t i = 0; i < kEntries; ++i) entries[i].full_name.keep(std::move(full_names[i]));
    return 0;
}

}  // namespace zembric::package
