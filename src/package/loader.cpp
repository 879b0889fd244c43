// submodule_loader: finds the package's modules in the registry and runs their bodies.
#include "package/loader.hpp"

#include "package/setup.hpp"
#include "runtime/calls.hpp"
#include "runtime/static_type.hpp"

namespace zembric::package {

namespace {

// Holds no object (the entry is the registry's, kept for the process), so the collector need
// not know the type.
struct Loader {
    PyObject_HEAD
    const Entry* entry;  // null for the finder on sys.meta_path
    PyObject* weakrefs;  // the weak references to the loader, or null
};

PyObject* spec_class() noexcept {
    rt::Ref bootstrap = rt::Ref::steal(PyImport_ImportModule("_frozen_importlib"));  // importlib._bootstrap
    return bootstrap ? PyObject_GetAttrString(bootstrap.get(), "ModuleSpec") : nullptr;
}

// find_spec(fullname, path=None, target=None): a ModuleSpec for a registry name, else None.
PyObject* find_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "find_spec expected 1 to 3 arguments, got %zd", nargs);
        return nullptr;
    }
    const Entry* entry = find_entry(args[0]);
    if (!entry) Py_RETURN_NONE;
    rt::Ref origin = nominal_file(*entry);
    rt::Ref module_spec = rt::Ref::steal(origin ? spec_class() : nullptr);
    if (!module_spec) return nullptr;
    PyObject* call_args[] = {args[0], loader_type(), entry->is_package ? Py_True : Py_False, origin.get()};
    PyObject* keywords = rt::kwnames<"is_package", "origin">();
    return keywords ? PyObject_Vectorcall(module_spec.get(), call_args, 2, keywords) : nullptr;
}

// create_module(module_spec): a new, empty module named module_spec.name.
PyObject* create_module(PyObject*, PyObject* module_spec) noexcept {
    rt::Ref name = rt::getattr<"name">(module_spec);
    return name ? PyModule_NewObject(name.get()) : nullptr;
}

// exec_module(module): runs the module of its registry entry on it: preamble, then body.
PyObject* exec_module(PyObject*, PyObject* module) noexcept {
    rt::Ref name = rt::getattr<"__name__">(module);
    if (!name) return nullptr;
    const Entry* entry = find_entry(name.get());
    if (!entry) {
        PyErr_Format(PyExc_ImportError, "%R is not a module of this package", name.get());
        return nullptr;
    }
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (PyObject_SetItem(modules, name.get(), module) < 0) return nullptr;
    if (exec_entry(module, *entry) < 0) return nullptr;

    rt::Ref module_spec = rt::getattr<"__spec__">(module);
    if (!module_spec) return nullptr;
    if (module_spec.get() != Py_None) {
        PyObject* initializing = rt::interned<"_initializing">();
        if (!initializing) return nullptr;
        int has = PyObject_HasAttrWithError(module_spec.get(), initializing);
        if (has < 0) PyErr_Clear();
        if (has > 0 && PyObject_SetAttr(module_spec.get(), initializing, Py_False) < 0) return nullptr;
    }
    return PyObject_GetItem(modules, name.get());
}

// is_package(fullname): the entry's package flag; None for a name outside the registry.
PyObject* is_package(PyObject*, PyObject* fullname) noexcept {
    const Entry* entry = find_entry(fullname);
    if (!entry) Py_RETURN_NONE;
    return PyBool_FromLong(entry->is_package);
}

void dealloc(PyObject* self) noexcept {
    if (reinterpret_cast<Loader*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    PyObject_Free(self);
}

// The operations need no recursion guard of their own: they are builtin methods, which the
// interpreter calls inside its guard.
PyMethodDef methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_spec)), METH_FASTCALL | METH_STATIC,
     nullptr},
    {"create_module", create_module, METH_O | METH_STATIC, nullptr},
    {"exec_module", exec_module, METH_O | METH_STATIC, nullptr},
    {"is_package", is_package, METH_O | METH_STATIC, nullptr},
    {},
};

PyTypeObject LoaderType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zembric.submodule_loader",  // __module__ is what precedes the dot
    .tp_basicsize = sizeof(Loader),
    .tp_dealloc = dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_weaklistoffset = offsetof(Loader, weakrefs),
    .tp_methods = methods,
};

}  // namespace

PyObject* loader_type() noexcept { return reinterpret_cast<PyObject*>(&LoaderType); }

rt::Ref new_loader(const Entry* entry) noexcept {
    if (rt::ready_type(LoaderType) < 0) return {};
    Loader* loader = PyObject_New(Loader, &LoaderType);
    if (!loader) return {};
    loader->entry = entry;
    loader->weakrefs = nullptr;
    return rt::Ref::steal(reinterpret_cast<PyObject*>(loader));
}

}  // namespace zembric::package
