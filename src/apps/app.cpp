/* The module `zembric._app`: the handle `App` and the app catalogue. It amounts to the
Python below, which tests/twin/zembric_py/_app.py holds in full (the twin that the behaviour
tests run against too; tests/test_twin.py keeps the two alike):

    from ._util import zembric

    class App:
        def __init__(self, name: str) -> None:
            self.name = name

        @property
        def is_running(self) -> bool:
            name = self.name
            return name in api.running

        @property
        def is_paused(self) -> bool:
            name = self.name
            return name in api.paused

        def start(self) -> None:
            zembric("start-app", self.name)

        # stop, pause and resume alike, with "stop-app", "pause-app" and "resume-app"

    class API:
        def keys(self) -> list[str]:
            return zembric("list-apps").splitlines()

        def __contains__(self, key: str) -> bool:
            return key in self.keys()

        def __getitem__(self, key: str) -> App:
            if key not in self:
                raise KeyError()
            return App(key)

        @property
        def running(self) -> dict[str, App]:
            apps = {}
            for line in zembric("list-running-apps").splitlines():
                apps[line] = App(line)
            return apps

        # paused alike, with "list-paused-apps"

    api = API()
*/
#include "apps/app.hpp"

#include "bridge/members.hpp"
#include "runtime/calls.hpp"
#include "runtime/classes.hpp"
#include "runtime/imports.hpp"

namespace zembric::apps {

namespace {

namespace ex = rt::expr;

// is_running, is_paused: self.name in api.<Listing>
template <rt::Text Listing>
PyObject* in_catalogue(rt::Function& fn, PyObject* const* args, Py_ssize_t) noexcept {
    rt::Ref name = rt::getattr<"name">(args[0]);
    rt::Ref api = name ? fn.global<"api">() : rt::Ref();
    rt::Ref listed = api ? rt::getattr<Listing>(api.get()) : rt::Ref();
    int found = listed ? PySequence_Contains(listed.get(), name.get()) : -1;
    return found < 0 ? nullptr : PyBool_FromLong(found);
}

// running, paused: {line: App(line) for each line the tool lists}
template <rt::Text Sub>
PyObject* name_map(rt::Function& fn, PyObject* const*, Py_ssize_t) noexcept {
    rt::Ref lines = bridge::run_lines<Sub>(fn);
    rt::Ref apps = rt::Ref::steal(lines ? PyDict_New() : nullptr);
    rt::Ref iterator = rt::Ref::steal(apps ? PyObject_GetIter(lines.get()) : nullptr);
    if (!iterator) return nullptr;
    while (rt::Ref line = rt::Ref::steal(PyIter_Next(iterator.get()))) {
        rt::Ref app_class = fn.global<"App">();
        rt::Ref app = app_class ? bridge::new_handle(fn, app_class.get(), line.get()) : rt::Ref();
        if (!app || PyObject_SetItem(apps.get(), line.get(), app.get()) < 0) return nullptr;
    }
    return PyErr_Occurred() ? nullptr : apps.release();
}

constexpr rt::Param self = {.name = "self"};

constexpr rt::Member app_members[] = {
    rt::method({"__init__", {self, {"name", ex::name<"str">}}, ex::none, bridge::store_name}),
    rt::property({"is_running", {self}, ex::name<"bool">, in_catalogue<"running">}),
    rt::property({"is_paused", {self}, ex::name<"bool">, in_catalogue<"paused">}),
    rt::method({"start", {self}, ex::none, bridge::command<"start-app">}),
    rt::method({"stop", {self}, ex::none, bridge::command<"stop-app">}),
    rt::method({"pause", {self}, ex::none, bridge::command<"pause-app">}),
    rt::method({"resume", {self}, ex::none, bridge::command<"resume-app">}),
};

constexpr auto name_map_type = ex::subscript<ex::name<"dict">, ex::name<"str">, ex::name<"App">>;

constexpr rt::Member api_members[] = {
    rt::method({"keys", {self}, ex::subscript<ex::name<"list">, ex::name<"str">>, bridge::keys<"list-apps">}),
    rt::method({"__contains__", {self, {"key", ex::name<"str">}}, ex::name<"bool">, bridge::contains_via_keys}),
    rt::method({"__getitem__", {self, {"key", ex::name<"str">}}, ex::name<"App">, bridge::handle_if_listed<"App">}),
    rt::property({"running", {self}, name_map_type, name_map<"list-running-apps">}),
    rt::property({"paused", {self}, name_map_type, name_map<"list-paused-apps">}),
};

}  // namespace

int app_body(PyObject* module) noexcept {
    PyObject* ns = PyModule_GetDict(module);  // borrowed

    // 1. from ._util import zembric
    if (rt::bind(ns, "zembric", rt::import_from(ns, "_util", "zembric", 1)) < 0) return -1;
    // 2. class App, recorded as made for the catalogue's members, which make its handles
    rt::Ref app_class = rt::make_class({.name = "App", .members = app_members}, ns);
    rt::Made app_as_made;
    if (rt::bind(ns, "App", app_class) < 0 || bridge::handle_class_made(app_class.get(), app_as_made) < 0) return -1;
    // 3. class API, whose annotations name App
    rt::Ref api_class = rt::make_class({.name = "API", .members = api_members, .makes = app_as_made}, ns);
    if (rt::bind(ns, "API", api_class) < 0) return -1;
    // 4. api = API()
    return rt::bind(ns, "api", rt::Ref::steal(PyObject_CallNoArgs(api_class.get())));
}

}  // namespace zembric::apps
