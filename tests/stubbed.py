"""Every public operation of the package, run against an in-process stand-in for `subprocess`.

The leak loops and the allocation-failure sweeps call the operations thousands of times, so
no process is started: `zembric._util.subprocess` and `zembric._launcher.subprocess` are
replaced by `Stub`, whose `run` and `call` answer as a small device would. The answers are
made once, so that repeated calls allocate nothing in the stand-in beyond the call itself.

Each operation comes with the outcome it must have, written out here rather than taken from
a first run: `outcome(op)` gives the same form for what a call really did.
"""

from __future__ import annotations

import sys
import types

TOOL = "/opt/bin/zembric"

LISTS = {
    "list-apps": "alpha\nbeta\n\ngamma\n",
    "list-running-apps": "alpha\ngamma\nalpha\n",
    "list-paused-apps": "beta\n",
    "list-launchers": "home\nkiosk\n",
    # 14 characters, the name, 4 characters; a second line that is never read
    "status": "Now launched: home (1)\nignored\n",
}
REFUSED = "refused"  # a name the stand-in refuses, with this failure's outputs:
FAILURE_OUT, FAILURE_ERR = "out\n", "err\n"


class Stub:
    """Stands in for the module `subprocess`: `run` as the runner calls it, `call` as the
    launcher state queries do (exit status 0 for "home" only)."""

    def __init__(self):
        self.ok = {sub: types.SimpleNamespace(returncode=0, stdout=text, stderr="")
                   for sub, text in LISTS.items()}
        self.empty = types.SimpleNamespace(returncode=0, stdout="", stderr="")
        self.refused = types.SimpleNamespace(returncode=3, stdout=FAILURE_OUT, stderr=FAILURE_ERR)
        self.status_empty = False  # "status" prints nothing while set

    def run(self, argv, *, capture_output, text, check):
        if argv[-1] == REFUSED:
            return self.refused
        if self.status_empty and argv[1] == "status":
            return self.empty
        return self.ok.get(argv[1], self.empty)

    def call(self, argv):
        return 0 if argv[2] == "home" else 1


def install(stub: Stub | None = None) -> Stub:
    """Puts the stand-in into the modules of the package that sys.modules holds now."""
    stub = stub or Stub()
    sys.modules["zembric._util"].subprocess = stub
    sys.modules["zembric._launcher"].subprocess = stub
    return stub


# --- Outcomes -------------------------------------------------------------------------------

def shape(value):
    """A comparable form of a result: handles by class name and name, maps item by item."""
    if isinstance(value, dict):
        return ("dict", [(key, shape(item)) for key, item in value.items()])
    if isinstance(value, list):
        return ("list", [shape(item) for item in value])
    kind = type(value).__name__
    if kind in ("App", "Launcher"):
        return (kind, value.name)
    return value


def outcome(op):
    try:
        value = op()
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return ("raises", type(error).__name__, error.args)
    return ("returns", shape(value))


def returns(value):
    return ("returns", shape(value))


def raises(kind: str, *args):
    return ("raises", kind, args)


# --- The operations ---------------------------------------------------------------------------

def _app(name):
    return ("App", name)


def _launcher(name):
    return ("Launcher", name)


def operations(zembric, stub: Stub):
    """name -> (operation, expected outcome). Covers the runner, every member of both
    handles and both catalogues, and the failure paths that raise."""
    App, Launcher, apps, launchers = zembric.App, zembric.Launcher, zembric.apps, zembric.launchers
    app, launcher = App("alpha"), Launcher("home")
    nameless = App("x")
    del nameless.name

    def current_of_empty_status():
        stub.status_empty = True
        try:
            return launchers.current
        finally:
            stub.status_empty = False

    def without_app_class():
        namespace = vars(sys.modules["zembric._app"])
        app_class = namespace.pop("App")
        try:
            return apps["beta"]
        finally:
            namespace["App"] = app_class

    failure = raises("ZembricException", FAILURE_OUT + "\n" + FAILURE_ERR)
    apps_listed = ["alpha", "beta", "", "gamma"]
    table = {
        # the runner
        "zembric(list-apps)": (lambda: zembric.zembric("list-apps"), returns(LISTS["list-apps"])),
        "zembric(refused)": (lambda: zembric.zembric("start-app", REFUSED), failure),
        "zembric(keyword)": (lambda: zembric.zembric(name="x"),
                             raises("TypeError", "zembric() got an unexpected keyword argument 'name'")),
        "ZembricException(m)": (lambda: zembric.ZembricException("m").args, returns(("m",))),
        # the app handle
        "App(name)": (lambda: App("alpha"), ("returns", _app("alpha"))),
        "App(name=)": (lambda: App(name="beta"), ("returns", _app("beta"))),
        "App()": (lambda: App(), raises("TypeError", "App.__init__() missing 1 required positional argument: 'name'")),
        "App.start": (app.start, returns(None)),
        "App.stop": (app.stop, returns(None)),
        "App.pause": (app.pause, returns(None)),
        "App.resume": (app.resume, returns(None)),
        "App.start(refused)": (App(REFUSED).start, failure),
        "App.start(extra)": (lambda: app.start(1),
                             raises("TypeError", "App.start() takes 1 positional argument but 2 were given")),
        "App.stop(nameless)": (nameless.stop, raises("AttributeError", "'App' object has no attribute 'name'")),
        "App.is_running": (lambda: app.is_running, returns(True)),
        "App.is_paused": (lambda: app.is_paused, returns(False)),
        # the app catalogue
        "apps.keys": (apps.keys, returns(apps_listed)),
        "in apps": (lambda: "gamma" in apps, returns(True)),
        "not in apps": (lambda: "delta" in apps, returns(False)),
        "apps[name]": (lambda: apps["beta"], ("returns", _app("beta"))),
        "apps[missing]": (lambda: apps["delta"], raises("KeyError")),
        "apps[name] without App": (without_app_class, raises("NameError", "name 'App' is not defined")),
        "apps.running": (lambda: apps.running,
                         ("returns", ("dict", [("alpha", _app("alpha")), ("gamma", _app("gamma"))]))),
        "apps.paused": (lambda: apps.paused, ("returns", ("dict", [("beta", _app("beta"))]))),
        # the launcher handle
        "Launcher(name)": (lambda: Launcher("kiosk"), ("returns", _launcher("kiosk"))),
        "Launcher.logs": (launcher.logs, raises("NotImplementedError")),
        "Launcher.logs(cb)": (lambda: launcher.logs(_onlogline=print), raises("NotImplementedError")),
        "Launcher.start": (launcher.start, returns(None)),
        "Launcher.stop": (launcher.stop, returns(None)),
        "Launcher.enable()": (launcher.enable, returns(None)),
        "Launcher.enable(True)": (lambda: launcher.enable(True), returns(None)),
        "Launcher.enable(start=)": (lambda: launcher.enable(start=1), returns(None)),
        "Launcher.enable(refused)": (Launcher(REFUSED).enable, failure),
        "Launcher.is_current": (lambda: launcher.is_current, returns(True)),
        "Launcher.is_enabled": (lambda: Launcher("kiosk").is_enabled, returns(False)),
        "Launcher.is_active": (lambda: launcher.is_active, returns(True)),
        # the launcher catalogue
        "launchers.keys": (launchers.keys, returns(["home", "kiosk"])),
        "in launchers": (lambda: "kiosk" in launchers, returns(True)),
        "launchers[name]": (lambda: launchers["kiosk"], ("returns", _launcher("kiosk"))),
        "launchers[missing]": (lambda: launchers[7], raises("KeyError")),
        "launchers.current": (lambda: launchers.current, ("returns", _launcher("home"))),
        "launchers.current(empty)": (current_of_empty_status, raises("IndexError", "list index out of range")),
        "launchers.switch(name)": (lambda: launchers.switch("kiosk"), returns(None)),
        "launchers.switch(handle, True)": (lambda: launchers.switch(launcher, True), returns(None)),
        "launchers.switch(keywords)": (lambda: launchers.switch(launcher="kiosk", start=False), returns(None)),
        "launchers.switch(refused)": (lambda: launchers.switch(REFUSED), failure),
    }
    return table
