"""Every public operation of the package, run against an in-process stand-in for `subprocess`.

The leak loops and the allocation-failure sweeps call the operations thousands of times, so
no process is started: `zembric._util.subprocess` and `zembric._launcher.subprocess` are
replaced by `Stub`, whose `run` and `call` answer as a small device would.

Everything the package is handed here can leak: names, keys, arguments and the stand-in's
outputs are strs made at run time (`fresh`), never literals. CPython 3.13 makes interned strs
(identifier-like literals among them) and the empty str immortal: a reference kept on one, or
dropped, changes no count at all. The stand-in makes each answer anew for each call, so that
an output the package keeps stays allocated; the operations' names, keys and arguments are
made once and listed in `held`, so that a reference kept on one, or one dropped too many on
an error path, shows in its reference count.

Each operation comes with the outcome it must have, written out here rather than taken from
a first run: `outcome(op)` gives the same form for what a call really did. A public member that
no operation here calls by name (tests/vocabulary.py) gets one call made the way any member
can be called (`call`), whose outcome must be the twin's: so a member is in the leak loops and
the allocation-failure sweeps from the day the twin declares it.
"""

from __future__ import annotations

import re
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
DONE, NOTE = "done\n", "note\n"  # what every other sub-command prints on its two streams
REFUSED = "refused"  # a name the stand-in refuses, with this failure's outputs:
FAILURE_OUT, FAILURE_ERR = "out\n", "err\n"
SPARE = 8  # references the table keeps besides its own on each held object; see Operations


def can_leak(obj) -> bool:
    """Whether a reference kept on `obj`, or dropped, changes its count: not for an immortal one."""
    is_immortal = getattr(sys, "_is_immortal", None)
    if is_immortal is not None:
        return not is_immortal(obj)
    before = sys.getrefcount(obj)
    again = obj  # noqa: F841 - one more reference, which an immortal object does not count
    return sys.getrefcount(obj) == before + 1


def fresh(text: str) -> str:
    """A new str equal to `text` (two characters at least), made now: neither interned nor
    immortal, unlike the literal."""
    made = "".join([text[:1], text[1:]])
    assert len(text) >= 2 and made is not text and can_leak(made), text
    return made


class Stub:
    """Stands in for the module `subprocess`: `run` as the runner calls it, `call` as the
    launcher state queries do (exit status 0 for "home" only; a refused name raises)."""

    def __init__(self):
        self.status_empty = False  # "status" prints nothing while set

    def run(self, argv, *, capture_output, text, check):
        if argv[-1] == REFUSED:
            return types.SimpleNamespace(returncode=3, stdout=fresh(FAILURE_OUT), stderr=fresh(FAILURE_ERR))
        if self.status_empty and argv[1] == "status":
            return types.SimpleNamespace(returncode=0, stdout="", stderr="")
        return types.SimpleNamespace(returncode=0, stdout=fresh(LISTS.get(argv[1], DONE)), stderr=fresh(NOTE))

    def call(self, argv):
        if argv[2] == REFUSED:
            raise PermissionError(13, "refused")
        return 0 if argv[2] == "home" else 1


def private_package():
    """The package imported anew beside the one in sys.modules, which stays in place: a copy no
    other test can reach. A class once changed is called for the rest of the process instead of
    having its handles made the short way (tests/test_handle_making.py), so the classes of the
    package that other tests changed would hide that way from a test that runs after them."""
    import importlib

    def ours(name):
        return name == "zembric" or name.startswith("zembric.")

    saved = {name: module for name, module in sys.modules.items() if ours(name)}
    for name in saved:
        del sys.modules[name]
    try:
        return importlib.import_module("zembric")
    finally:
        for name in [name for name in sys.modules if ours(name)]:
            del sys.modules[name]
        sys.modules.update(saved)


def submodule(package, name: str):
    """The package's submodule `name`: the package's attribute, which a re-import of the package
    alone does not bind again (the submodule, left in sys.modules, is found there)."""
    return getattr(package, name, None) or sys.modules[f"{package.__name__}.{name}"]


def install(stub: Stub | None = None) -> Stub:
    """Puts the stand-in into the modules of the package that sys.modules holds now."""
    stub = stub or Stub()
    sys.modules["zembric._util"].subprocess = stub
    sys.modules["zembric._launcher"].subprocess = stub
    return stub


class Unequal(Exception):
    pass


class RaisingEq:
    """A key whose comparison with a listed name raises."""

    def __eq__(self, other):
        raise Unequal()

    __hash__ = object.__hash__


# --- Outcomes -------------------------------------------------------------------------------

def shape(value):
    """A comparable form of a result: handles by class name and name, exceptions by class name
    and arguments, maps item by item."""
    if isinstance(value, dict):
        return ("dict", [(key, shape(item)) for key, item in value.items()])
    if isinstance(value, list):
        return ("list", [shape(item) for item in value])
    kind = type(value).__name__
    if kind in ("App", "Launcher"):
        return (kind, value.name)
    if isinstance(value, BaseException):
        return (kind, value.args)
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


# --- Any member, called the one way every member can be ------------------------------------

# A name that the stand-in lists for each module's kind of handle: a lookup finds it, a query
# answers yes, and the outcome is a handle or a truth rather than an error.
LISTED = {"zembric._app": "alpha", "zembric._launcher": "home"}


def listed_name(member) -> str:
    return LISTED.get(member.module, "alpha")


def required(member) -> int:
    """How many arguments a call of `member` must hand it besides self: one for a var-positional
    parameter that nothing else fills (the runner's), one for a class (an exception's message)."""
    import inspect  # here: the sweep's thousands of interpreter starts seldom need it

    if member.kind == "class":
        return 1
    parameters = list(inspect.signature(member.obj).parameters.values())[member.kind == "method":]
    positional = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    named = [p for p in parameters if p.default is p.empty and p.kind in positional]
    return len(named) or int(any(p.kind == p.VAR_POSITIONAL for p in parameters))


def call(package, member, value, hold=lambda obj: obj):
    """An operation that calls `member` of `package` (a tests/vocabulary.py Member), handing
    it `value`: as the name of the handle it is called on (made here, once, and held), or as
    every argument it requires."""
    attribute = member.attribute
    if member.owner is None:
        target = getattr(package, member.name)
        arguments = [value] * required(member)
        return lambda: target(*arguments)
    owner = getattr(package, member.owner)
    if isinstance(owner, type):
        if attribute == "__init__":
            return lambda: owner(value)
        owner = hold(owner(value))
    if member.kind == "property":
        return lambda: getattr(owner, attribute)
    method = getattr(owner, attribute)
    arguments = [value] * required(member)
    return lambda: method(*arguments)


def head(operation: str) -> str:
    """What an operation's name begins with: the call as a script begins it, `App.start`,
    `apps.keys`, `App(`, `in apps` (or `not in apps`), `apps[`, `zembric(`, which names the
    member it calls (tests/vocabulary.py, `Member.heads`)."""
    found = re.match(r"(?:not )?(in \w+)|(\w+(?:\.\w+|\[|\()?)", operation)
    return found[1] or found[2]


# --- The operations ---------------------------------------------------------------------------

def _app(name):
    return ("App", name)


def _launcher(name):
    return ("Launcher", name)


class Operations(dict):
    """name -> (operation, expected outcome), and `held`: the objects the operations hand to
    the package or that it reaches through them (names, keys, arguments, handles, a subclass's
    keys() list). A call must leave their reference counts as it found them. Each is also
    referenced SPARE more times here, so that a reference dropped too many by a call leaves it
    alive and shows as a count too low, where it would otherwise free it under its owner."""

    def __init__(self):
        super().__init__()
        self.held: list = []
        self._spare: list = []

    def hold(self, obj):
        self.held.append(obj)
        self._spare += [obj] * SPARE
        return obj


def operations(zembric, stub: Stub) -> Operations:
    """Covers the runner, every member of both handles and both catalogues, and the failure
    paths that raise, those of containment with a keys() list that a subclass keeps."""
    table = Operations()
    hold = table.hold
    App, Launcher, apps, launchers = zembric.App, zembric.Launcher, zembric.apps, zembric.launchers
    alpha, beta, gamma, delta, home, kiosk, refused, start_app, extra, truthy = (
        hold(fresh(text)) for text in
        ("alpha", "beta", "gamma", "delta", "home", "kiosk", REFUSED, "start-app", "extra", "yes"))
    number = hold(int(fresh("4242")))  # a key that is no str, and no small (immortal) int
    on_line = hold(lambda line: None)
    app, launcher = hold(App(alpha)), hold(Launcher(home))
    app_refused, launcher_refused = hold(App(refused)), hold(Launcher(refused))
    nameless = hold(App(alpha))
    del nameless.name

    # Catalogues whose keys() hands out the same list every time, and a key that fails to
    # compare with its names: containment fails with the list still held by the subclass.
    listed = hold([fresh("alpha"), fresh("home")])
    odd = hold(RaisingEq())
    app_keys_kept = hold(type("KeptKeys", (type(apps),), {"keys": lambda self: listed})())
    launcher_keys_kept = hold(type("KeptKeys", (type(launchers),), {"keys": lambda self: listed})())

    def current_of_empty_status():
        stub.status_empty = True
        try:
            return launchers.current
        finally:
            stub.status_empty = False

    def without_app_class():
        namespace = vars(submodule(zembric, "_app"))
        app_class = namespace.pop("App")
        try:
            return apps[beta]
        finally:
            namespace["App"] = app_class

    # Handles made by calling the class: a subclass bound in the class's place (the same name,
    # so that outcomes read alike).
    app_subclass = hold(type("App", (App,), {}))
    launcher_subclass = hold(type("Launcher", (Launcher,), {}))

    def with_class(module, name, cls, operation):
        def run():
            namespace = vars(module)
            original = namespace[name]
            namespace[name] = cls
            try:
                return operation()
            finally:
                namespace[name] = original
        return run

    failure = raises("ZembricException", FAILURE_OUT + "\n" + FAILURE_ERR)
    unequal = raises("Unequal")
    apps_listed = ["alpha", "beta", "", "gamma"]
    table.update({
        # the runner
        "zembric(list-apps)": (lambda: zembric.zembric(fresh("list-apps")), returns(LISTS["list-apps"])),
        "zembric(refused)": (lambda: zembric.zembric(start_app, refused), failure),
        "zembric(keyword)": (lambda: zembric.zembric(name=extra),
                             raises("TypeError", "zembric() got an unexpected keyword argument 'name'")),
        "ZembricException(m)": (lambda: zembric.ZembricException(extra).args, returns(("extra",))),
        # the app handle
        "App(name)": (lambda: App(alpha), ("returns", _app("alpha"))),
        "App(name=)": (lambda: App(name=beta), ("returns", _app("beta"))),
        "App()": (lambda: App(), raises("TypeError", "App.__init__() missing 1 required positional argument: 'name'")),
        "App.start": (app.start, returns(None)),
        "App.stop": (app.stop, returns(None)),
        "App.pause": (app.pause, returns(None)),
        "App.resume": (app.resume, returns(None)),
        "App.start(refused)": (app_refused.start, failure),
        "App.start(extra)": (lambda: app.start(extra),
                             raises("TypeError", "App.start() takes 1 positional argument but 2 were given")),
        "App.stop(nameless)": (nameless.stop, raises("AttributeError", "'App' object has no attribute 'name'")),
        "App.is_running": (lambda: app.is_running, returns(True)),
        "App.is_paused": (lambda: app.is_paused, returns(False)),
        # the app catalogue
        "apps.keys": (apps.keys, returns(apps_listed)),
        "in apps": (lambda: gamma in apps, returns(True)),
        "not in apps": (lambda: delta in apps, returns(False)),
        "in apps(kept keys, == raises)": (lambda: odd in app_keys_kept, unequal),
        "apps[name]": (lambda: apps[beta], ("returns", _app("beta"))),
        "apps[missing]": (lambda: apps[delta], raises("KeyError")),
        "apps[kept keys, == raises]": (lambda: app_keys_kept[odd], unequal),
        "apps[name] without App": (without_app_class, raises("NameError", "name 'App' is not defined")),
        "apps.running": (lambda: apps.running,
                         ("returns", ("dict", [("alpha", _app("alpha")), ("gamma", _app("gamma"))]))),
        "apps.paused": (lambda: apps.paused, ("returns", ("dict", [("beta", _app("beta"))]))),
        "apps.running (App a subclass)": (
            with_class(submodule(zembric, "_app"), "App", app_subclass, lambda: apps.running),
            ("returns", ("dict", [("alpha", _app("alpha")), ("gamma", _app("gamma"))]))),
        # the launcher handle
        "Launcher(name)": (lambda: Launcher(kiosk), ("returns", _launcher("kiosk"))),
        "Launcher.logs": (launcher.logs, raises("NotImplementedError")),
        "Launcher.logs(cb)": (lambda: launcher.logs(_onlogline=on_line), raises("NotImplementedError")),
        "Launcher.start": (launcher.start, returns(None)),
        "Launcher.stop": (launcher.stop, returns(None)),
        "Launcher.enable()": (launcher.enable, returns(None)),
        "Launcher.enable(True)": (lambda: launcher.enable(True), returns(None)),
        "Launcher.enable(start=)": (lambda: launcher.enable(start=truthy), returns(None)),
        "Launcher.enable(refused)": (launcher_refused.enable, failure),
        "Launcher.is_current": (lambda: launcher.is_current, returns(True)),
        "Launcher.is_enabled": (lambda: Launcher(kiosk).is_enabled, returns(False)),
        "Launcher.is_active": (lambda: launcher.is_active, returns(True)),
        "Launcher.is_active(call raises)": (lambda: launcher_refused.is_active,
                                            raises("PermissionError", 13, "refused")),
        # the launcher catalogue
        "launchers.keys": (launchers.keys, returns(["home", "kiosk"])),
        "in launchers": (lambda: kiosk in launchers, returns(True)),
        "launchers[name]": (lambda: launchers[kiosk], ("returns", _launcher("kiosk"))),
        "launchers[missing]": (lambda: launchers[number], raises("KeyError")),
        "launchers[kept keys, == raises]": (lambda: launcher_keys_kept[odd], unequal),
        "launchers.current": (lambda: launchers.current, ("returns", _launcher("home"))),
        "launchers.current(empty)": (current_of_empty_status, raises("IndexError", "list index out of range")),
        "launchers.switch(name)": (lambda: launchers.switch(kiosk), returns(None)),
        "launchers.current (Launcher a subclass)": (
            with_class(submodule(zembric, "_launcher"), "Launcher", launcher_subclass, lambda: launchers.current),
            ("returns", _launcher("home"))),
        "launchers.switch(handle, True)": (lambda: launchers.switch(launcher, True), returns(None)),
        "launchers.switch(keywords)": (lambda: launchers.switch(launcher=kiosk, start=False), returns(None)),
        "launchers.switch(refused)": (lambda: launchers.switch(refused), failure),
    })

    # Every public member that no operation above calls, called the way any member can be.
    import vocabulary  # only here: it runs the twin against this module's stand-in

    called = {head(name) for name in table}
    for member in vocabulary.members(zembric):
        # A member the twin does not declare has no outcome to expect: test_vocabulary.py names it.
        if called.isdisjoint(member.heads) and member.name in vocabulary.declared():
            value = hold(fresh(listed_name(member)))
            table[member.name] = (call(zembric, member, value, hold), vocabulary.declared()[member.name].outcome)
    return table
