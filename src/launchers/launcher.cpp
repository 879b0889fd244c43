/* The module `zembric._launcher`: the handle `Launcher` and the launcher catalogue. It
amounts to the Python below, which tests/twin/zembric_py/_launcher.py holds in full (the twin
that the behaviour tests run against too; tests/test_twin.py keeps the two alike):

    import subprocess
    from collections.abc import Callable
    from ._util import zembric

    class Launcher:
        def __init__(self, name: str) -> None:
            self.name = name

        def logs(self, _onlogline: Callable[[str], None] | None = None) -> list[str] | None:
            raise NotImplementedError()

        def start(self) -> None:
            zembric("start-launcher", self.name)

        def stop(self) -> None:
            zembric("stop-launcher", self.name)

        def enable(self, start: bool = False) -> None:
            if start:
                zembric("switch-launcher", "--start", self.name)
            else:
                zembric("switch-launcher", self.name)

        @property
        def is_current(self) -> bool:
            return subprocess.call(["/opt/bin/zembric", "is-current-launcher", self.name]) == 0

        # is_enabled and is_active alike, with "is-enabled-launcher" and "is-active-launcher"

    class API:
        def keys(self) -> list[str]:
            return zembric("list-launchers").splitlines()

        def __contains__(self, key: str) -> bool:
            return key in self.keys()

        def __getitem__(self, key: str) -> Launcher:
            if key not in self:
                raise KeyError()
            return Launcher(key)

        @property
        def current(self) -> Launcher:
            launcher_class = Launcher
            return launcher_class(zembric("status").splitlines()[0][14:-4])

        def switch(self, launcher: Launcher | str, start: bool = False) -> None:
            if not isinstance(launcher, Launcher):
                launcher = Launcher(launcher)
            launcher.enable(start)

    api = API()
*/
#include "launchers/launcher.hpp"

#include "bridge/members.hpp"
#include "runtime/calls.hpp"
#include "runtime/classes.hpp"
#include "runtime/imports.hpp"

namespace zembric::launchers {

namespace {

namespace ex = rt::expr;

// logs(self, _onlogline=None): not provided by the control tool; runs nothing.
PyObject* logs(rt::Function&, PyObject* const*, Py_ssize_t) noexcept {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

// enable(self, start=False): switch to this launcher, starting it when `start` is true.
PyObject* enable(rt::Function& fn, PyObject* const* args, Py_ssize_t) noexcept {
    int start = PyObject_IsTrue(args[1]);
    if (start < 0) return nullptr;
    rt::Ref runner = fn.global<"zembric">();
    rt::Ref name = runner ? rt::getattr<"name">(args[0]) : rt::Ref();
    PyObject* sub = name ? rt::interned<"switch-launcher">() : nullptr;
    PyObject* start_flag = sub ? rt::interned<"--start">() : nullptr;
    if (!start_flag) return nullptr;
    rt::Ref output = start ? rt::call(runner.get(), sub, start_flag, name.get()) : rt::call(runner.get(), sub, name.get());
    return output ? Py_NewRef(Py_None) : nullptr;
}

// is_current, is_enabled, is_active: the tool's exit status alone answers, 0 meaning yes.
// The tool is started directly, its output going to the interpreter's own streams.
template <rt::Text Sub>
PyObject* exit_status_is_zero(rt::Function& fn, PyObject* const* args, Py_ssize_t) noexcept {
    rt::Ref subprocess = fn.global<"subprocess">();
    rt::Ref call = subprocess ? rt::module_attr<"call">(subprocess.get()) : rt::Ref();
    PyObject* tool = call ? rt::interned<bridge::kToolPath>() : nullptr;
    PyObject* sub = tool ? rt::interned<Sub>() : nullptr;
    rt::Ref name = sub ? rt::getattr<"name">(args[0]) : rt::Ref();
    rt::Ref argv = rt::Ref::steal(name ? PyList_New(3) : nullptr);
    if (!argv) return nullptr;
    PyList_SET_ITEM(argv.get(), 0, Py_NewRef(tool));
    PyList_SET_ITEM(argv.get(), 1, Py_NewRef(sub));
    PyList_SET_ITEM(argv.get(), 2, name.release());
    rt::Ref status = rt::call(call.get(), argv.get());
    if (status && PyLong_CheckExact(status.get())) {  // an int equals 0 exactly when its value is 0
        int overflow;
        long value = PyLong_AsLongAndOverflow(status.get(), &overflow);
        return PyBool_FromLong(value == 0 && !overflow);
    }
    rt::Ref zero = rt::Ref::steal(status ? PyLong_FromLong(0) : nullptr);
    return zero ? PyObject_RichCompare(status.get(), zero.get(), Py_EQ) : nullptr;
}

// current: Launcher(<first line of "status">[14:-4])
PyObject* current(rt::Function& fn, PyObject* const*, Py_ssize_t) noexcept {
    rt::Ref launcher_class = fn.global<"Launcher">();
    rt::Ref lines = launcher_class ? bridge::run_lines<"status">(fn) : rt::Ref();
    rt::Ref zero = rt::Ref::steal(lines ? PyLong_FromLong(0) : nullptr);
    rt::Ref first = rt::Ref::steal(zero ? PyObject_GetItem(lines.get(), zero.get()) : nullptr);
    rt::Ref name = rt::Ref::steal(first ? PySequence_GetSlice(first.get(), 14, -4) : nullptr);
    return name ? bridge::new_handle(fn, launcher_class.get(), name.get()).release() : nullptr;
}

// switch(self, launcher, start=False): a name becomes a new handle; the handle's own enable()
// does the switch.
PyObject* switch_to(rt::Function& fn, PyObject* const* args, Py_ssize_t) noexcept {
    rt::Ref launcher_class = fn.global<"Launcher">();
    int is_handle = launcher_class ? PyObject_IsInstance(args[1], launcher_class.get()) : -1;
    if (is_handle < 0) return nullptr;
    rt::Ref launcher = is_handle ? rt::Ref::borrow(args[1])
                                 : bridge::new_handle(fn, launcher_class.get(), args[1]);
    rt::Ref result = launcher ? rt::call_method<"enable">(launcher.get(), args[2]) : rt::Ref();
    return result ? Py_NewRef(Py_None) : nullptr;
}

constexpr rt::Param self = {.name = "self"};

constexpr rt::Member launcher_members[] = {
    rt::method({"__init__", {self, {"name", ex::name<"str">}}, ex::none, bridge::store_name}),
    rt::method({"logs",
                {self, {"_onlogline",
                        ex::bit_or<ex::subscript<ex::name<"Callable">, ex::list<ex::name<"str">>, ex::none>, ex::none>,
                        ex::none}},
                ex::bit_or<ex::subscript<ex::name<"list">, ex::name<"str">>, ex::none>,
                logs}),
    rt::method({"start", {self}, ex::none, bridge::command<"start-launcher">}),
    rt::method({"stop", {self}, ex::none, bridge::command<"stop-launcher">}),
    rt::method({"enable", {self, {"start", ex::name<"bool">, ex::false_}}, ex::none, enable}),
    rt::property({"is_current", {self}, ex::name<"bool">, exit_status_is_zero<"is-current-launcher">}),
    rt::property({"is_enabled", {self}, ex::name<"bool">, exit_status_is_zero<"is-enabled-launcher">}),
    rt::property({"is_active", {self}, ex::name<"bool">, exit_status_is_zero<"is-active-launcher">}),
};

constexpr rt::Member api_members[] = {
    rt::method({"keys", {self}, ex::subscript<ex::name<"list">, ex::name<"str">>, bridge::keys<"list-launchers">}),
    rt::method({"__contains__", {self, {"key", ex::name<"str">}}, ex::name<"bool">, bridge::contains_via_keys}),
    rt::method({"__getitem__", {self, {"key", ex::name<"str">}}, ex::name<"Launcher">,
                bridge::handle_if_listed<"Launcher">}),
    rt::property({"current", {self}, ex::name<"Launcher">, current}),
    rt::method({"switch",
                {self, {"launcher", ex::bit_or<ex::name<"Launcher">, ex::name<"str">>},
                 {"start", ex::name<"bool">, ex::false_}},
                ex::none, switch_to}),
};

}  // namespace

int launcher_body(PyObject* module) noexcept {
    PyObject* ns = PyModule_GetDict(module);  // borrowed

    // 1. import subprocess
    if (rt::bind(ns, "subprocess", rt::Ref::steal(PyImport_ImportModule("subprocess"))) < 0) return -1;
    // 2. from collections.abc import Callable
    if (rt::bind(ns, "Callable", rt::import_from(ns, "collections.abc", "Callable", 0)) < 0) return -1;
    // 3. from ._util import zembric
    if (rt::bind(ns, "zembric", rt::import_from(ns, "_util", "zembric", 1)) < 0) return -1;
    // 4. class Launcher, whose logs() annotation uses Callable, recorded as made for the
    //    catalogue's members, which make its handles
    rt::Ref launcher_class = rt::make_class({.name = "Launcher", .members = launcher_members}, ns);
    rt::Made launcher_as_made;
    if (rt::bind(ns, "Launcher", launcher_class) < 0 ||
        bridge::handle_class_made(launcher_class.get(), launcher_as_made) < 0)
        return -1;
    // 5. class API, whose annotations name Launcher
    rt::Ref api_class = rt::make_class({.name = "API", .members = api_members, .makes = launcher_as_made}, ns);
    if (rt::bind(ns, "API", api_class) < 0) return -1;
    // 6. api = API()
    return rt::bind(ns, "api", rt::Ref::steal(PyObject_CallNoArgs(api_class.get())));
}

}  // namespace zembric::launchers
