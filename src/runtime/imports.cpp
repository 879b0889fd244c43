// The from-import step.
#include "runtime/imports.hpp"

#include "runtime/interned.hpp"

namespace zembric::rt {

namespace {

// Kept for the process and never released: the first call's builtins decide which __import__ every
// later call uses, so rebinding builtins.__import__ afterwards is not seen here.
ProcessRef builtin_import;

PyObject* import_function() noexcept {
    if (!builtin_import) {
        PyObject* key = interned<"__import__">();
        PyObject* function;
        // Null with the exception set when the interned key cannot be made or the lookup itself
        // fails; a missing entry is the separate case below.
        if (!key || PyDict_GetItemRef(PyEval_GetBuiltins(), key, &function) < 0) return nullptr;
        if (!function) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
            return nullptr;
        }
        builtin_import.keep(Ref::steal(function));
    }
    return builtin_import.get();
}

// The ImportError of a from-import that found nothing, with the attributes the interpreter
// gives it (name, path, name_from).
void cannot_import(PyObject* module, PyObject* from_name) noexcept {
    PyObject* module_name = nullptr;
    PyObject* key = interned<"__name__">();
    // A failed or missing __name__ lookup is cleared, so the ImportError below is still raised,
    // with a placeholder name.
    if (!key || PyObject_GetOptionalAttr(module, key, &module_name) < 0) PyErr_Clear();
    Ref name = Ref::steal(module_name);
    // Only a module object has a file name to ask for; its failure (no __file__) is cleared, and
    // the path stays null.
    Ref path = Ref::steal(PyModule_Check(module) ? PyModule_GetFilenameObject(module) : nullptr);
    if (!path) PyErr_Clear();
    Ref shown_name = name ? Ref::borrow(name.get()) : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    if (!shown_name) return;
    Ref shown_path = path ? Ref::borrow(path.get()) : Ref::steal(PyUnicode_FromString("unknown location"));
    if (!shown_path) return;
    Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", from_name,
                                                  shown_name.get(), shown_path.get()));
    if (!message) return;
    // Name and path may be null here; name_from is then set on the raised exception, and a failure
    // to set it is cleared so the ImportError survives.
    PyErr_SetImportError(message.get(), name.get(), path.get());
    PyObject* error = PyErr_GetRaisedException();
    if (error && PyObject_SetAttrString(error, "name_from", from_name) < 0) PyErr_Clear();
    PyErr_SetRaisedException(error);
}

}  // namespace

Ref import_from(PyObject* globals, const char* module, const char* from_name, int level) noexcept {
    PyObject* import = import_function();
    Ref module_name = Ref::steal(import ? PyUnicode_FromString(module) : nullptr);
    Ref name = Ref::steal(module_name ? PyUnicode_InternFromString(from_name) : nullptr);
    Ref from_list = Ref::steal(name ? PyTuple_Pack(1, name.get()) : nullptr);
    Ref level_number = Ref::steal(from_list ? PyLong_FromLong(level) : nullptr);
    if (!level_number) return {};
    // No spare slot in front of args, so the call is made without PY_VECTORCALL_ARGUMENTS_OFFSET.
    PyObject* args[] = {module_name.get(), globals, Py_None, from_list.get(), level_number.get()};
    Ref imported = Ref::steal(PyObject_Vectorcall(import, args, 5, nullptr));
    if (!imported) return {};

    PyObject* value;
    // Found (1) or failed (-1): on failure value is null, so the empty Ref carries the raised
    // exception.
    if (PyObject_GetOptionalAttr(imported.get(), name.get(), &value) != 0) return Ref::steal(value);
    // Not (yet) an attribute: a submodule that is still being imported is only in sys.modules.
    PyObject* key = interned<"__name__">();
    PyObject* package_name;
    if (!key || PyObject_GetOptionalAttr(imported.get(), key, &package_name) < 0) return {};
    Ref package = Ref::steal(package_name);
    if (package && PyUnicode_Check(package.get())) {
        // For package "pkg" and name "sub" this asks sys.modules for "pkg.sub".
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name.get()));
        if (!full_name) return {};
        Ref submodule = Ref::steal(PyImport_GetModule(full_name.get()));
        // Null without an exception means the submodule is absent, which falls through to
        // ImportError.
        if (submodule || PyErr_Occurred()) return submodule;
    }
    cannot_import(imported.get(), name.get());
    return {};
}

}  // namespace zembric::rt
