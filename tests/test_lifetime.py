"""Native functions and loaders live and die as Python objects do: they take weak references,
whose callbacks fire when they die, and the cyclic collector frees every cycle they are in.

Objects that can die come from a copy of the package imported anew (the copy's modules are
not left in sys.modules): its functions and loaders are freed once the copy is unreferenced.
"""

import gc
import importlib
import sys
import weakref

import pytest

import zembric
from zembric import _app, _launcher, _util

from conftest import by_version

NAMES = ["zembric", "zembric._app", "zembric._launcher", "zembric._util"]


def functions_of(util, app, launcher):
    """Every native function of the modules: the runner, and every member of every class
    (a property by its getter)."""
    found = {"zembric": util.zembric}
    for cls in (app.App, app.API, launcher.Launcher, launcher.API):
        for name, member in vars(cls).items():
            function = member.fget if isinstance(member, property) else member
            if type(function) is type(util.zembric):
                found[f"{cls.__module__}.{cls.__qualname__}.{name}"] = function
    return found


FUNCTIONS = functions_of(_util, _app, _launcher)
HANDLES_AND_CATALOGUES = {
    "App": zembric.App("clock"), "Launcher": zembric.Launcher("home"),
    "apps": zembric.apps, "launchers": zembric.launchers,
}
METHODS = [pytest.param(obj, name, id=f"{label}.{name}") for label, obj in HANDLES_AND_CATALOGUES.items()
           for name, member in vars(type(obj)).items() if type(member) is type(zembric.zembric)]


def loaders():
    """The loader of every module and the finder on sys.meta_path."""
    found = {name: sys.modules[name].__loader__ for name in NAMES}
    found["finder"] = next(f for f in sys.meta_path if type(f) is type(zembric.__loader__))
    return found


def import_copy() -> dict:
    """The four modules imported anew, sys.modules left as it was."""
    saved = {name: sys.modules.pop(name) for name in NAMES}
    try:
        importlib.import_module("zembric")
        return {name: sys.modules[name] for name in NAMES}
    finally:
        sys.modules.update(saved)


class TestWeakReferences:
    @pytest.mark.parametrize("function", FUNCTIONS.values(), ids=FUNCTIONS.keys())
    def test_every_function(self, function):
        assert weakref.ref(function)() is function
        assert weakref.proxy(function).__qualname__ == function.__qualname__
        functions = weakref.WeakSet([function])
        by_name = weakref.WeakValueDictionary({"f": function})
        assert function in functions and by_name["f"] is function

    @pytest.mark.parametrize("obj, name", METHODS)
    def test_every_method_of_handles_and_catalogues(self, obj, name):
        method = getattr(obj, name)
        assert weakref.WeakMethod(method)() == method

    @pytest.mark.parametrize("name", [*NAMES, "finder"])
    def test_every_loader(self, name):
        loader = loaders()[name]
        assert weakref.ref(loader)() is loader
        assert loader in weakref.WeakSet([loader])

    def test_they_die_with_their_object_and_call_back(self):
        copy = import_copy()
        functions = functions_of(copy["zembric._util"], copy["zembric._app"], copy["zembric._launcher"])
        handle = copy["zembric._launcher"].Launcher("home")
        died = []
        refs = [weakref.ref(obj, died.append) for obj in functions.values()]
        refs += [weakref.ref(module.__loader__, died.append) for module in copy.values()]
        refs.append(weakref.WeakMethod(handle.enable, died.append))
        functions_alive = weakref.WeakSet(functions.values())
        by_name = weakref.WeakValueDictionary(functions)
        assert len(functions_alive) == len(by_name) == len(FUNCTIONS)
        del copy, functions, handle
        gc.collect()
        assert sorted(map(id, died)) == sorted(map(id, refs))
        assert len(functions_alive) == len(by_name) == 0

    def test_a_function_freed_by_its_last_reference_calls_back(self):
        """Out of any cycle, a function is freed at once, without the collector (which clears
        the weak references to what it frees itself)."""
        app = import_copy()["zembric._app"]
        function = vars(app.App)["start"]
        del app.App.start
        died = []
        alive = weakref.ref(function, died.append)
        gc.disable()
        try:
            del function
        finally:
            gc.enable()
        assert died == [alive] and alive() is None


class Text(str):
    """A str that can refer back to the function it names."""


def through_name(function):
    function.__name__ = Text(function.__name__)
    function.__name__.function = function


def through_qualname(function):
    function.__qualname__ = Text(function.__qualname__)
    function.__qualname__.function = function


# How the one reference of the function's own that closes the cycle is made. Every function
# is in a cycle through its module namespace already (`globals`): the namespace holds its
# class, the class holds it.
CYCLES = {
    "globals": lambda function: None,
    "__name__": through_name,
    "__qualname__": through_qualname,
    "__module__": lambda function: setattr(function, "__module__", [function]),
    "__doc__": lambda function: setattr(function, "__doc__", [function]),
    "__annotations__": lambda function: setattr(function, "__annotations__", {"return": function}),
    "__defaults__": lambda function: setattr(function, "__defaults__", (function,)),
    "__dict__": lambda function: setattr(function, "itself", function),
    # A function assigned as __annotate__ (from 3.14 on held by the function, up to 3.13 kept
    # in its __dict__).
    "__annotate__": lambda function: setattr(function, "__annotate__", lambda format, f=function: {}),
    # From 3.14 on, the function's own __annotate__, made at its first read, is bound to it.
    **by_version({(3, 13): {}, (3, 14): {"own __annotate__": lambda function: function.__annotate__}}),
}


@pytest.mark.parametrize("close", CYCLES.values(), ids=CYCLES.keys())
def test_the_collector_frees_a_cycle_through_each_reference_a_function_owns(close):
    copy = import_copy()
    function = copy["zembric._app"].App.start
    close(function)
    alive = weakref.ref(function)
    del copy, function
    gc.collect()
    assert alive() is None, "the collector did not find the cycle"
    assert gc.collect() == 0, "the cycle was found but not broken"
