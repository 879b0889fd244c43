// The module attributes every module gets before its body runs. __package__, __path__ and
// __spec__.submodule_search_locations are in place before the package's first import,
// so that the interpreter treats `zembric` as a package and resolves relative imports
// against it.
#include "package/preamble.hpp"

#include "package/loader.hpp"
#include "package/setup.hpp"
#include "runtime/calls.hpp"
#include "runtime/compat.hpp"

namespace zembric::package {

namespace {

int set(PyObject* target, PyObject* name, PyObject* value) noexcept {
    return name ? PyObject_SetAttr(target, name, value) : -1;
}

// The name of the package a module belongs to: its own for the package, else its name cut
// before the last "." (a name without one is left as the interpreter set it).
int set_package(PyObject* module, const Entry& entry) noexcept {
    rt::Ref name = rt::Ref::steal(PyModule_GetNameObject(module));
    if (!name) return -1;
    if (entry.is_package) return set(module, rt::interned<"__package__">(), name.get());
    Py_ssize_t dot = PyUnicode_FindChar(name.get(), '.', 0, PyUnicode_GET_LENGTH(name.get()), -1);
    if (dot == -2) return -1;
    if (dot == -1) return 0;
    rt::Ref parent = rt::Ref::steal(PyUnicode_Substring(name.get(), 0, dot));
    return parent ? set(module, rt::interned<"__package__">(), parent.get()) : -1;
}

int set_builtins_if_missing(PyObject* ns) noexcept {
    PyObject* key = rt::interned<"__builtins__">();
    if (!key) return -1;
    int has = PyDict_Contains(ns, key);
    if (has != 0) return has < 0 ? -1 : 0;
    rt::Ref builtins = rt::Ref::steal(PyImport_ImportModule("builtins"));
    return builtins ? PyDict_SetItem(ns, key, PyModule_GetDict(builtins.get())) : -1;
}

rt::Ref spec_from_module(PyObject* module) noexcept {
    rt::Ref bootstrap = rt::Ref::steal(PyImport_ImportModule("_frozen_importlib"));  // importlib._bootstrap
    rt::Ref make = bootstrap ? rt::getattr<"_spec_from_module">(bootstrap.get()) : rt::Ref();
    return rt::Ref::steal(make ? PyObject_CallOneArg(make.get(), module) : nullptr);
}

}  // namespace

int preamble(PyObject* module, const Entry& entry) noexcept {
    PyObject* ns = PyModule_GetDict(module);  // borrowed
    if (!ns) return -1;

    // 1. __package__
    if (set_package(module, entry) < 0) return -1;
    // 2. __builtins__
    if (set_builtins_if_missing(ns) < 0) return -1;
    // 3. __loader__: a loader bound to this module's entry
    rt::Ref loader = new_loader(&entry);
    if (!loader || set(module, rt::interned<"__loader__">(), loader.get()) < 0) return -1;
    // 4. __spec__: the spec the interpreter made, marked as initialising
    rt::Ref spec = spec_from_module(module);
    if (!spec || set(spec.get(), rt::interned<"_initializing">(), Py_True) < 0) return -1;
    if ((entry.is_package || rt::compat::kSpecNamesModuleLoader) &&
        set(spec.get(), rt::interned<"loader">(), loader.get()) < 0)
        return -1;
    if (set(module, rt::interned<"__spec__">(), spec.get()) < 0) return -1;
    // 5. __doc__
    if (set(module, rt::interned<"__doc__">(), Py_None) < 0) return -1;
    // 6. __file__: nominal, nothing is read from it
    rt::Ref file = nominal_file(entry);
    if (!file || set(module, rt::interned<"__file__">(), file.get()) < 0) return -1;
    // 7. __path__ (package only)
    rt::Ref path;
    if (entry.is_package) {
        rt::Ref directory = package_directory();
        path = rt::Ref::steal(directory ? PyList_New(1) : nullptr);
        if (!path) return -1;
        PyList_SET_ITEM(path.get(), 0, directory.release());
        if (set(module, rt::interned<"__path__">(), path.get()) < 0) return -1;
    }
    // 8. __spec__.origin and __spec__.has_location
    if (set(spec.get(), rt::interned<"origin">(), file.get()) < 0) return -1;
    if (set(spec.get(), rt::interned<"has_location">(), Py_True) < 0) return -1;
    // 9. __spec__.submodule_search_locations: the very __path__ list (package only)
    if (entry.is_package && set(spec.get(), rt::interned<"submodule_search_locations">(), path.get()) < 0) return -1;
    // 10. __cached__, where the interpreter still sets it
    return rt::compat::kModuleCached ? set(module, rt::interned<"__cached__">(), Py_None) : 0;
}

}  // namespace zembric::package
