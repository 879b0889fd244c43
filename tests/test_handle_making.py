"""The catalogues make their handles the short way (allocated by the class and given their name,
as the class's own __init__ gives it) only while the class their module binds is the very class
the module made, unchanged. Whatever is done to the class, or bound in its place, each operation
that makes handles gives the same objects and makes the same calls as calling the class does.

Each case runs in a fresh interpreter: the interpreter never gives a changed class its old
version tag back, so a class changed once (and put back) is called for the rest of the process,
and a case run after another would only show the earlier change being honoured.

Setting __slots__ on the class, or assigning its __bases__ (a class on `object` alone can only
be given bases equivalent to `object`), changes nothing about how a handle is made; those cases
hold the objects the same, where the short way would give them too.
"""

from __future__ import annotations

import json
import textwrap

import pytest

from conftest import run_python

# In the fresh interpreter: `module` is zembric._app or zembric._launcher, `name` is "App" or
# "Launcher", `cls` the class the module made, `log` the list every hook writes to, `Other` a
# plain class standing in for the handle class.
CHANGES = {
    "unchanged": "",
    "rebound in the module": "setattr(module, name, Other)",
    "deleted, so that the builtins serve": "delattr(module, name); setattr(builtins, name, Other)",
    "the same class served by the builtins": "delattr(module, name); setattr(builtins, name, cls)",
    "__init__ set": """
        def __init__(self, name):
            log.append(("__init__", name))
            self.name, self.extra = name, "from __init__"
        cls.__init__ = __init__
    """,
    "__new__ set": """
        def __new__(klass, *args):
            log.append(("__new__", klass.__name__, *args))
            return object.__new__(klass)
        cls.__new__ = __new__
    """,
    "__setattr__ set": """
        def __setattr__(self, key, value):
            log.append(("__setattr__", key, value))
            object.__setattr__(self, key, value)
        cls.__setattr__ = __setattr__
    """,
    "__slots__ set": "cls.__slots__ = ('name',)",
    "__bases__ assigned": "cls.__bases__ = (object,)",
    "subclass bound in the module": """
        class Handle(cls):
            def __init__(self, name):
                log.append(("Handle.__init__", name))
                super().__init__(name)
        setattr(module, name, Handle)
    """,
    "changed and put back": """
        init = cls.__init__
        cls.__init__ = lambda self, name: None
        cls.__init__ = init
    """,
}

PROGRAM = """
import builtins, gc, json, sys, types

log = []
{before}
import zembric
from zembric import _app, _launcher, _util

class Stub:
    \"\"\"Stands for subprocess: every run is logged and answered at once.\"\"\"
    OUT = {{"list-apps": "alpha\\nbeta\\n", "list-running-apps": "alpha\\nbeta\\nalpha\\n",
           "list-paused-apps": "beta\\n", "list-launchers": "home\\nkiosk\\n",
           "status": "Now launched: kiosk (1)\\n"}}

    def run(self, argv, *, capture_output, text, check):
        log.append(("tool", *argv[1:]))
        return types.SimpleNamespace(returncode=0, stdout=self.OUT.get(argv[1], ""), stderr="")

_util.subprocess = Stub()

class Other:
    def __init__(self, name):
        log.append(("Other.__init__", name))
        self.name = name

    def enable(self, start):
        log.append(("Other.enable", start))

class Name(str):
    \"\"\"A key equal to a listed name, and not a str itself: the handle must hold this object.\"\"\"

module, name = {module}, {name!r}
cls = getattr(module, name)
alpha, kiosk = Name("alpha"), Name("kiosk")

def handle_class():
    \"\"\"The class as a body looks it up now: the module's, else the builtins'.\"\"\"
    return vars(module)[name] if name in vars(module) else getattr(builtins, name)

def shape(value):
    if isinstance(value, dict):
        return ["dict", [[key, shape(item)] for key, item in value.items()]]
    if value is None:
        return None
    state = sorted((key, type(item).__name__, item) for key, item in vars(value).items())
    return [type(value).__qualname__, type(value) is handle_class(), state, gc.is_tracked(value)]

def observed(operation):
    \"\"\"The result and the calls of one operation: through the package, then as the ordinary
    call of the class makes it, each from a fresh log.\"\"\"
    log.clear()
    result = shape(operation())
    return [result, list(log)]

catalogue = zembric.apps if name == "App" else zembric.launchers
run = _util.zembric

def running_by_hand(sub):
    lines = run(sub).splitlines()
    made = {{}}
    for line in lines:
        made[line] = handle_class()(line)
    return made

def switch_by_hand(key):
    handle = handle_class()(key)
    handle.enable(False)

OPERATIONS = {{
    "App": {{
        "apps[key]": (lambda: catalogue[alpha], lambda: (run("list-apps"), handle_class()(alpha))[1]),
        "apps.running": (lambda: catalogue.running, lambda: running_by_hand("list-running-apps")),
        "apps.paused": (lambda: catalogue.paused, lambda: running_by_hand("list-paused-apps")),
    }},
    "Launcher": {{
        "launchers[key]": (lambda: catalogue[kiosk], lambda: (run("list-launchers"), handle_class()(kiosk))[1]),
        "launchers.current": (lambda: catalogue.current,
                              lambda: handle_class()(run("status").splitlines()[0][14:-4])),
        "launchers.switch(name)": (lambda: catalogue.switch(kiosk), lambda: switch_by_hand(kiosk)),
    }},
}}[name]

{change}

report = {{}}
for label, (operation, by_hand) in OPERATIONS.items():
    first = observed(operation)
    report[label] = {{"package": first, "again": observed(operation), "by hand": observed(by_hand)}}
report["name kept"] = catalogue[alpha if name == "App" else kiosk].name is (alpha if name == "App" else kiosk)
print(json.dumps(report))
"""

KINDS = {"App": "_app", "Launcher": "_launcher"}


def check(kind: str, change: str = "", before: str = "") -> None:
    """Runs the operations of `kind` that make handles in a fresh interpreter, `before` run
    before the package is imported and `change` after; each must give the objects and make the
    calls that the ordinary call of the class gives, and again on a second call."""
    code = PROGRAM.format(module=KINDS[kind], name=kind, change=textwrap.dedent(change),
                          before=textwrap.dedent(before))
    report = json.loads(run_python(code).stdout.splitlines()[-1])
    assert report.pop("name kept") is True, "the handle does not hold the very key object"
    for label, seen in report.items():
        assert seen["package"] == seen["by hand"], label
        assert seen["again"] == seen["package"], label


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
@pytest.mark.parametrize("kind", KINDS)
def test_every_operation_that_makes_handles_gives_what_calling_the_class_gives(kind, change):
    check(kind, change)


# The class is changed while the module makes it: by the __set_name__ of a `property` put in
# the builtins, which the class statement calls from inside type(), for the first property of
# the class. What the short way takes for granted is checked on the class as made.
HOOKS = {
    "__init__": """
        def __init__(self, name):
            log.append(("__init__", name))
            self.name = name""",
    "__new__": """
        def __new__(klass, *args):
            log.append(("__new__", *args))
            return object.__new__(klass)""",
    "__setattr__": """
        def __setattr__(self, key, value):
            log.append(("__setattr__", key, value))
            object.__setattr__(self, key, value)""",
}

WHILE_MADE = """
{hook}
class Property(builtins.property):
    def __set_name__(self, owner, member):
        if owner.__name__ in ("App", "Launcher") and not hasattr(owner, "hooked"):
            owner.hooked = True
            setattr(owner, {member!r}, {member})
original = builtins.property
builtins.property = Property
import zembric
builtins.property = original
"""


@pytest.mark.parametrize("member", HOOKS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_class_changed_while_the_module_makes_it_is_called(kind, member):
    check(kind, before=WHILE_MADE.format(hook=textwrap.dedent(HOOKS[member]), member=member))
