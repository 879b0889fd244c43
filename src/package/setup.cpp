// The once-per-process set-up, and the run of an entry's module.
#include "package/setup.hpp"

#include "package/loader.hpp"
#include "package/preamble.hpp"
#include "runtime/calls.hpp"

#include <dlfcn.h>
#include <libgen.h>

#include <cstring>
#include <memory>

namespace zembric::package {

namespace {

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

// The module's state is the process's, made once and shared by whatever runs it: its types,
// the entries' names, interned strs, the finder on one sys.meta_path. That fits the main
// interpreter alone; another one (which may even allocate from its own heap) is refused
// before anything is made in it, and so leaves the main one as it was.
int refuse_subinterpreter(PyObject* module) noexcept {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return 0;
    rt::Ref name = rt::Ref::steal(PyModule_GetNameObject(module));
    rt::Ref message = rt::Ref::steal(
        name ? PyUnicode_FromFormat("%U runs in the main interpreter only, not in a subinterpreter", name.get())
             : nullptr);
    if (message) PyErr_SetImportError(message.get(), name.get(), nullptr);
    return -1;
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

int exec_entry(PyObject* module, const Entry& entry) noexcept {
    if (!entry.is_package)
        return refuse_subinterpreter(module) < 0 || preamble(module, entry) < 0 ? -1 : entry.body(module);
    // set_up() does its work at the first run in the process only.
    if (refuse_subinterpreter(module) < 0 || set_up(module) < 0 || preamble(module, entry) < 0 ||
        entry.body(module) < 0)
        return fail(module);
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
    if (!registry()[0].full_name && give_full_names(package) < 0) return -1;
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
    return rt::Ref::steal(PyUnicode_FromFormat("%U/%s", object_directory.get(), registry()[0].name));
}

}  // namespace zembric::package
