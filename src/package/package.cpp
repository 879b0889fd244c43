/* The package `zembric`: the module definition, its entry function and the package body.

The package amounts to this Python, with its three submodules held in the same shared object
and served to the import system by a finder on sys.meta_path:

    from ._app import App
    from ._app import api as apps
    from ._launcher import Launcher
    from ._launcher import api as launchers
    from ._util import ZembricException
    from ._util import zembric

    __all__ = ["App", "apps", "Launcher", "launchers", "ZembricException", "zembric"]
*/
#include "package/registry.hpp"
#include "runtime/imports.hpp"
#include "runtime/names.hpp"

namespace zembric::package {

namespace {

// The import-and-bind steps of the package body, in order. The bound names, in the same
// order, are also __all__.
struct ImportStep {
    const char* module;  // relative to the package
    const char* from_name;
    const char* bind_as;
};

constexpr ImportStep kImports[] = {
    {"_app", "App", "App"},
    {"_app", "api", "apps"},
    {"_launcher", "Launcher", "Launcher"},
    {"_launcher", "api", "launchers"},
    {"_util", "ZembricException", "ZembricException"},
    {"_util", "zembric", "zembric"},
};

rt::Ref make_all() noexcept {
    rt::Ref all = rt::Ref::steal(PyList_New(std::size(kImports)));
    if (!all) return {};
    for (std::size_t i = 0; i < std::size(kImports); ++i) {
        PyObject* name = PyUnicode_FromString(kImports[i].bind_as);
        if (!name) return {};
        PyList_SET_ITEM(all.get(), i, name);
    }
    return all;
}

// A failed package leaves sys.modules, so that the import raises and a later one starts over.
int fail(PyObject* module) noexcept {
    PyObject* error = PyErr_GetRaisedException();
    rt::Ref name = rt::Ref::steal(PyModule_GetNameObject(module));
    if (!name || PyDict_Pop(PyImport_GetModuleDict(), name.get(), nullptr) < 0) PyErr_Clear();
    PyErr_SetRaisedException(error);
    return -1;
}

int package_exec(PyObject* module) noexcept { return package_body(module, registry()[0]) < 0 ? -1 : 0; }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(package_exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "zembric",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = slots,
};

}  // namespace

int package_body(PyObject* module, const Entry& entry) noexcept {
    if (set_up(module) < 0) return fail(module);  // does its work at the first run in the process only
    if (preamble(module, entry) < 0) return fail(module);

    PyObject* ns = PyModule_GetDict(module);  // borrowed
    for (const ImportStep& step : kImports) {
        rt::Ref value = rt::import_from(ns, step.module, step.from_name, 1);
        if (!value || PyDict_SetItemString(ns, step.bind_as, value.get()) < 0) return fail(module);
    }
    rt::Ref all = make_all();
    if (!all || PyDict_SetItemString(ns, "__all__", all.get()) < 0) return fail(module);
    return 0;
}

}  // namespace zembric::package

PyMODINIT_FUNC PyInit_zembric() { return PyModuleDef_Init(&zembric::package::definition); }
