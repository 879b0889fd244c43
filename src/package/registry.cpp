// The registry table, the once-per-process set-up and the run of an entry's module.
#include "package/registry.hpp"

#include "apps/app.hpp"
#include "bridge/util.hpp"
#include "launchers/launcher.hpp"
#include "package/loader.hpp"
#include "package/package.hpp"
#include "runtime/calls.hpp"

#include <dlfcn.h>
#include <libgen.h>

#include <cstring>
#include <memory>

namespace zembric::package {

namespace {

Entry entries[] = {
    {"zembric", package_body, true},
    {"zembric._app", apps::app_body, false},
    {"zembric._launcher", launchers::launcher_body, false},
    {"zembric._util", bridge::util_body, false},
};

rt::ProcessRef object_directory;  // where the dynamic loader found the shared object
rt::ProcessRef source_suffix;     // the interpreter's suffix for source files, ".py"
bool finder_placed = false;

// POSIX dirname() of a path held in a str.
rt::Ref directory_of(PyObject* path) noexcept {
    rt::Ref encoded = rt::Ref::steal(PyUnicode_EncodeFSDefault(path));
    if (!encoded) return {};
    std::unique_ptr<char, decltype(&PyMem_Free)> copy(
        static_cast<char*>(PyMem_Malloc(PyBytes_GET_SIZE(encoded.get()) + 1)), PyMem_Free);
    if (!copy) return rt::Ref::steal(PyErr_NoMemory());
    std::memcpy(copy.get(), PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()) + 1);
    return rt::Ref::steal(PyUnicode_DecodeFSDefault(dirname(copy.get())));
}

// dladdr() moved from libdl into the C library in glibc 2.34. Bound to its first version and
// weakly, the module needs nothing newer than the device's C library offers, and still loads
// in a process where no dladdr is to be had: then the loader reports no path, as below.
#if defined(__arm__)
__asm__(".symver dladdr,dladdr@GLIBC_2.4");
#elif defined(__aarch64__)
__asm__(".symver dladdr,dladdr@GLIBC_2.17");
#elif defined(__x86_64__)
__asm__(".symver dladdr,dladdr@GLIBC_2.2.5");
#endif
#pragma weak dladdr

// The directory of the path under which the dynamic loader loaded this shared object, as
// dladdr() reports it for one of its functions. Should it report none, the directory of the
// package's __spec__.origin stands in, and "." without one.
rt::Ref find_object_directory(PyObject* package) noexcept {
    Dl_info info;
    if (&dladdr && dladdr(reinterpret_cast<void*>(&set_up), &info) && info.dli_fname && *info.dli_fname) {
        rt::Ref path = rt::Ref::steal(PyUnicode_DecodeFSDefault(info.dli_fname));
        return path ? directory_of(path.get()) : rt::Ref();
    }
    rt::Ref spec = rt::getattr<"__spec__">(package);
    rt::Ref origin = spec ? rt::getattr<"origin">(spec.get()) : rt::Ref();
    if (origin && PyUnicode_Check(origin.get())) return directory_of(origin.get());
    PyErr_Clear();
    return rt::Ref::steal(PyUnicode_FromString("."));
}

rt::Ref find_source_suffix() noexcept {
    // importlib.machinery.SOURCE_SUFFIXES, without importing importlib itself.
    rt::Ref external = rt::Ref::steal(PyImport_ImportModule("_frozen_importlib_external"));
    rt::Ref suffixes = external ? rt::getattr<"SOURCE_SUFFIXES">(external.get()) : rt::Ref();
    rt::Ref suffix = rt::Ref::steal(suffixes ? PySequence_GetItem(suffixes.get(), 0) : nullptr);
    if (suffix && !PyUnicode_Check(suffix.get())) {
        PyErr_SetString(PyExc_TypeError, "importlib's SOURCE_SUFFIXES must hold strs");
        return {};
    }
    return suffix;
}

int place_finder() noexcept {
    // sys.meta_path as `import sys` finds it: an error reading it (a MemoryError, an
    // AttributeError when it was deleted) is raised as it is.
    rt::Ref sys = rt::Ref::steal(PyImport_ImportModule("sys"));
    rt::Ref meta_path = sys ? rt::getattr<"meta_path">(sys.get()) : rt::Ref();
    rt::Ref finder = meta_path ? new_loader(nullptr) : rt::Ref();
    rt::Ref index = rt::Ref::steal(finder ? PyLong_FromLong(2) : nullptr);
    // list.insert(2, ...) appends when the list has fewer than two elements.
    rt::Ref done = index ? rt::call_method<"insert">(meta_path.get(), index.get(), finder.get()) : rt::Ref();
    return done ? 0 : -1;
}

// Loaded as P.zembric (inside another package), every entry's full name gets the prefix P.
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

    rt::Ref full_names[std::size(entries)];
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        const char* built_in = entries[i].name;
        bool below = std::strncmp(built_in, last_utf8, last_size) == 0 &&
                     (built_in[last_size] == '\0' || built_in[last_size] == '.');
        full_names[i] = rt::Ref::steal(below ? PyUnicode_FromFormat("%U%s", prefix.get(), built_in)
                                             : PyUnicode_FromString(built_in));
        if (!full_names[i]) return -1;
    }
    for (std::size_t i = 0; i < std::size(entries); ++i) entries[i].full_name.keep(std::move(full_names[i]));
    return 0;
}

// A failed package leaves sys.modules, with the exception it raised.
int fail(PyObject* module) noexcept {
    PyObject* error = PyErr_GetRaisedException();
    rt::Ref name = rt::Ref::steal(PyModule_GetNameObject(module));
    if (!name || PyDict_Pop(PyImport_GetModuleDict(), name.get(), nullptr) < 0) PyErr_Clear();
    PyErr_SetRaisedException(error);
    return -1;
}

}  // namespace

std::span<Entry> registry() noexcept { return entries; }

Entry* find_entry(PyObject* full_name) noexcept {
    if (!PyUnicode_Check(full_name)) return nullptr;
    for (Entry& entry : entries)
        if (entry.full_name && PyUnicode_Compare(entry.full_name.get(), full_name) == 0) return &entry;
    return nullptr;
}

int exec_entry(PyObject* module, const Entry& entry) noexcept {
    if (!entry.is_package) return preamble(module, entry) < 0 ? -1 : entry.body(module);
    // set_up() does its work at the first run in the process only.
    if (set_up(module) < 0 || preamble(module, entry) < 0 || entry.body(module) < 0) return fail(module);
    return 0;
}

int set_up(PyObject* package) noexcept {
    if (!object_directory) {
        rt::Ref directory = find_object_directory(package);
        rt::Ref suffix = directory ? find_source_suffix() : rt::Ref();
        if (!suffix) return -1;
        object_directory.keep(std::move(directory));
        source_suffix.keep(std::move(suffix));
    }
    if (!finder_placed) {
        if (place_finder() < 0) return -1;
        finder_placed = true;
    }
    if (!entries[0].full_name && give_full_names(package) < 0) return -1;
    return 0;
}

rt::Ref nominal_file(const Entry& entry) noexcept {
    rt::Ref dotted = rt::Ref::steal(PyUnicode_FromString(entry.name));
    rt::Ref dot = rt::Ref::steal(dotted ? PyUnicode_FromString(".") : nullptr);
    rt::Ref slash = rt::Ref::steal(dot ? PyUnicode_FromString("/") : nullptr);
    rt::Ref path = rt::Ref::steal(slash ? PyUnicode_Replace(dotted.get(), dot.get(), slash.get(), -1) : nullptr);
    if (!path) return {};
    return rt::Ref::steal(PyUnicode_FromFormat(entry.is_package ? "%U/%U/__init__%U" : "%U/%U%U",
                                               object_directory.get(), path.get(), source_suffix.get()));
}

rt::Ref package_directory() noexcept {
    return rt::Ref::steal(PyUnicode_FromFormat("%U/%s", object_directory.get(), entries[0].name));
}

}  // namespace zembric::package
