/* The package `zembric`: the module definition, its entry function, the table of the modules
the shared object holds (each with its body) and the package body.

The package amounts to this Python, with its three submodules held in the same shared object
and served to the import system by a finder on sys.meta_path (tests/twin/zembric_py/__init__.py,
the twin that the behaviour tests run against too, is the same text; tests/test_twin.py keeps
the two alike):

    from ._app import App
    from ._app import api as apps
    from ._launcher import Launcher
    from ._launcher import api as launchers
    from ._util import ZembricException
    from ._util import zembric

    __all__ = ["App", "apps", "Launcher", "launchers", "ZembricException", "zembric"]
*/
#include "package/package.hpp"

#include "apps/app.hpp"
#include "bridge/util.hpp"
#include "launchers/launcher.hpp"
#include "package/setup.hpp"
#include "runtime/imports.hpp"

namespace zembric::package {

namespace {

// The package and its submodules, each with its body.
Entry entries[] = {
    {"zembric", package_body, true},
    {"zembric._app", apps::app_body, false},
    {"zembric._launcher", launchers::launcher_body, false},
    {"zembric._util", bridge::util_body, false},
};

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

int package_exec(PyObject* module) noexcept { return exec_entry(module, entries[0]); }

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

std::span<Entry, kEntries> registry() noexcept { return entries; }

int package_body(PyObject* module) noexcept {
    PyObject* ns = PyModule_GetDict(module);  // borrowed
    for (const ImportStep& step : kImports) {
        rt::Ref value = rt::import_from(ns, step.module, step.from_name, 1);
        if (!value || PyDict_SetItemString(ns, step.bind_as, value.get()) < 0) return -1;
    }
    rt::Ref all = make_all();
    return all ? PyDict_SetItemString(ns, "__all__", all.get()) : -1;
}

}  // namespace zembric::package

PyMODINIT_FUNC PyInit_zembric() { return PyModuleDef_Init(&zembric::package::definition); }
