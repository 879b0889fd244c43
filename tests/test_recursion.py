"""Cycles of calls that pass through no Python code raise RecursionError, as the interpreter's
own built-ins do, and leave the package working.

A native function calls back into Python: module-level names, attributes, `in`, `[]`, a
class. Wired so that one of those leads back to a native function, a cycle never enters the
evaluation loop, so the interpreter's limit on Python frames never applies; only a recursion
guard in the native entry stops it before the C stack runs out. Each cycle runs in a fresh
interpreter, where a missing guard kills that one process (and fails that one case).
"""

import json
import re
import textwrap

import pytest

from conftest import by_version, run_python

# The interpreter's own message; from 3.14 on its guard measures the C stack itself.
MESSAGE = by_version({(3, 13): "maximum recursion depth exceeded while calling a Python object",
                      (3, 14): r"Stack overflow \(used \d+ kB\) while calling a Python object"})

# Each cycle: the code that wires it (rebind() undoes itself afterwards), the statement that
# enters it, and the objects that every turn of the cycle passes (their reference counts
# must come back). `key` is a str made at run time.
CYCLES = {
    "catalogue subclass whose __contains__ is __getitem__": ("""
        class Catalogue(_app.API):
            __contains__ = _app.API.__getitem__
        catalogue = Catalogue()
    """, "key in catalogue", "catalogue, key"),
    "launcher catalogue subclass whose __contains__ is __getitem__": ("""
        class Catalogue(_launcher.API):
            __contains__ = _launcher.API.__getitem__
        catalogue = Catalogue()
    """, "catalogue[key]", "catalogue, key"),
    "catalogue whose keys is a partial of its __contains__": ("""
        catalogue = _app.API()
        catalogue.keys = functools.partial(_app.API.__contains__, catalogue, key)
    """, "key in catalogue", "catalogue, key"),
    "runner rebound to the catalogue's __getitem__": ("""
        rebind(_app, "zembric", _app.api.__getitem__)
    """, "_app.api.keys()", "_app.api"),
    "subprocess rebound to an object whose run is the runner": ("""
        class StandIn:
            run = property(_util.zembric)
        rebind(_util, "subprocess", StandIn())
    """, "zembric.zembric(key)", "key, _util.subprocess"),
    "subprocess rebound to an object whose call is a state query": ("""
        class StandIn:
            call = _launcher.Launcher.is_current
        rebind(_launcher, "subprocess", StandIn())
    """, "_launcher.Launcher(key).is_current", "key, _launcher.subprocess"),
    "api rebound to an object whose running is is_running": ("""
        class StandIn:
            running = _app.App.is_running
        stand_in = StandIn()
        stand_in.name = key
        rebind(_app, "api", stand_in)
    """, "_app.App(key).is_running", "key, stand_in"),
    "handle subclass whose name is a state query": ("""
        class Handle(_launcher.Launcher):
            name = _launcher.Launcher.is_active
        handle = object.__new__(Handle)
    """, "handle.is_active", "handle"),
    "handle subclass whose name is a command": ("""
        class Handle(_app.App):
            name = property(_app.App.start)
        handle = object.__new__(Handle)
    """, "handle.start()", "handle"),
    "class whose __init__ is the catalogue's __getitem__": ("""
        rebind(_app.App, "__init__", _app.API.__getitem__)
        rebind(_app.App, "__contains__", _app.API.__contains__)
        rebind(_app.App, "keys", staticmethod(functools.partial(list, [key])))
    """, "_app.App(key)", "key, _app.App"),
    "switch to a handle whose enable is a partial of switch": ("""
        handle = _launcher.Launcher(key)
        handle.enable = functools.partial(_launcher.api.switch, handle)
    """, "_launcher.api.switch(handle)", "handle, key"),
    "switch with a Launcher subclass whose enable is switch": ("""
        class Handle(_launcher.Launcher):
            enable = _launcher.API.switch
        rebind(_launcher, "Launcher", Handle)
    """, "_launcher.api.switch(key)", "key, Handle"),
    # Up to 3.13 the function makes its __signature__ with inspect's classes; from 3.14 on it
    # has none, and inspect builds one from attributes that call nothing back.
    **by_version({(3, 13): {"__signature__ with a stand-in for inspect whose Parameter reads it": ("""
        class StandIn:
            function = _app.App.start
            Parameter = property(operator.attrgetter("function.__signature__"))
        rebind(sys.modules, "inspect", StandIn())
    """, "_app.App.start.__signature__", "_app.App.start")}, (3, 14): {}}),
    # The loader's operations are builtin methods, which the interpreter calls inside its
    # own guard.
    "loader's exec_module reading a __name__ that is exec_module": ("""
        loader = type(zembric.__loader__)
        class Module:
            __name__ = property(loader.exec_module)
        module = Module()
    """, "loader.exec_module(module)", "module"),
}

PROGRAM = """
import functools, inspect, json, operator, sys
import zembric
from zembric import _app, _launcher, _util

MISSING = object()
undo = []

def rebind(target, name, value):
    if isinstance(target, dict):
        old = target.get(name, MISSING)
        target[name] = value
        undo.append(lambda: target.__setitem__(name, old) if old is not MISSING else target.pop(name))
    else:
        old = vars(target).get(name, MISSING)
        setattr(target, name, value)
        undo.append(lambda: setattr(target, name, old) if old is not MISSING else delattr(target, name))

key = "-".join(["cycle", "key"])
{setup}
watched = [{watched}]
before = [sys.getrefcount(obj) for obj in watched]
try:
    {trigger}
except RecursionError as error:
    outcome = str(error)
else:
    outcome = None
after = [sys.getrefcount(obj) for obj in watched]
for step in reversed(undo):
    step()

# A normal operation of each kind afterwards.
works = [
    zembric.apps.keys(),
    "clock" in zembric.apps,
    zembric.apps["clock"].is_running,
    zembric.launchers.switch("home"),
    zembric.launchers["home"].is_current,
    str(inspect.signature(zembric.App.start)),
    type(zembric.__loader__).is_package("zembric"),
]
print(json.dumps({{"outcome": outcome, "before": before, "after": after, "works": works}}))
"""


@pytest.mark.parametrize("setup, trigger, watched", CYCLES.values(), ids=CYCLES.keys())
def test_a_native_cycle_raises_recursion_error_and_the_package_works_afterwards(tool, setup, trigger, watched):
    tool.answer("list-apps", out="clock\n")
    tool.answer("list-launchers", out="home\n")
    code = PROGRAM.format(setup=textwrap.dedent(setup), trigger=trigger, watched=watched)
    result = run_python(code, check=False)
    assert result.returncode == 0, f"the cycle killed the interpreter ({result.returncode}):\n{result.stderr[-3000:]}"
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["outcome"] is not None and re.fullmatch(MESSAGE, report["outcome"]), report["outcome"]
    assert report["after"] == report["before"], "a turn of the cycle kept a reference"
    assert report["works"] == [["clock"], True, False, None, True, "(self) -> None", True]
    assert tool.calls == [["list-apps"], ["list-apps"], ["list-apps"], ["list-running-apps"],
                          ["switch-launcher", "home"], ["list-launchers"], ["is-current-launcher", "home"]]
