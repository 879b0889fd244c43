"""The package's vocabulary, read off the one place that declares it: the twin
(tests/twin/zembric_py), the package written as plain Python, to which the native module is
held.

- Its public members: the functions and classes that `__all__` names, and the functions and
  properties of the classes it names and of the classes of the objects it names (the
  catalogues), in the order their class statements define them (`members`).
- The control tool's sub-commands, and which member runs each: every member of the twin is
  called once, the one way any member can be called (`stubbed.call`), against the stand-in for
  `subprocess` of tests/stubbed.py, which records each argument vector (`declared`). What the
  member passed of its own is its sub-command (and options); the object the call handed it
  (a handle's name, an argument) is OPERAND.

Whatever else lists members or sub-commands is either derived from here (the tour's test, the
simulator's names, the hostile names, the operations of the leak loops and of the
allocation-failure sweep) or held to it by a test whose failure names the file and what to add
(tests/test_vocabulary.py, and the tests beside the tables of tests/).
"""

from __future__ import annotations

import functools

import stubbed


class _Operand:
    def __repr__(self) -> str:
        return "OPERAND"


OPERAND = _Operand()  # in a recorded run: the object the call handed the member


class Member:
    """A public member (plain attributes, no dataclass: the allocation-failure sweep imports
    this module in each of its thousands of interpreters)."""

    def __init__(self, name: str, owner: str | None, attribute: str, module: str, qualname: str, kind: str,
                 obj: object) -> None:
        self.name = name  # as the package exports it: "App.start", "apps.keys", "zembric"
        self.owner = owner  # the exported class or object it belongs to ("App", "apps"), or None
        self.attribute = attribute  # its name there ("start"), or the exported name
        self.module = module  # the module that defines it: "zembric._app"
        self.qualname = qualname  # its qualified name there: "App.start", "API.keys", "zembric"
        self.kind = kind  # "function", "class", "method" or "property"
        self.obj = obj  # the function, property or class

    def __repr__(self) -> str:
        return f"<member {self.name}>"

    @property
    def path(self) -> str:
        return f"{self.module}.{self.qualname}"

    @property
    def heads(self) -> tuple[str, ...]:
        """How a script's text (and an operation's name in tests/stubbed.py) begins a use of
        it: `App.start` or `app.start`, `apps.keys`, `App(`, `in apps`, `apps[`, `zembric(`."""
        if self.owner is None:
            return (f"{self.name}(",) if self.kind == "function" else (self.name, f"{self.name}(")
        if self.attribute == "__init__":
            return (f"{self.owner}(",)
        if self.attribute == "__contains__":
            return (f"in {self.owner}",)
        if self.attribute == "__getitem__":
            return (f"{self.owner}[",)
        receiver = self.owner[:1].lower() + self.owner[1:]  # an instance of a class: app
        return tuple(dict.fromkeys((f"{self.owner}.{self.attribute}", f"{receiver}.{self.attribute}")))


def _is_member(value) -> bool:
    return isinstance(value, property) or (callable(value) and not isinstance(value, type))


def members(package) -> list[Member]:
    """The public members of `package` (the twin's or the native one's), in order."""
    found = []
    for name in package.__all__:
        value = getattr(package, name)
        if callable(value) and not isinstance(value, type):
            found.append(Member(name, None, name, value.__module__, value.__qualname__, "function", value))
            continue
        cls = value if isinstance(value, type) else type(value)
        own = [(attribute, item) for attribute, item in vars(cls).items() if _is_member(item)]
        if not own:
            found.append(Member(name, None, name, cls.__module__, cls.__qualname__, "class", cls))
        for attribute, item in own:
            kind = "property" if isinstance(item, property) else "method"
            found.append(Member(f"{name}.{attribute}", name, attribute, cls.__module__,
                                f"{cls.__qualname__}.{attribute}", kind, item))
    return found


class Declared:
    """A member of the twin, with what one call of it ran and gave."""

    def __init__(self, member: Member, runs: tuple[tuple, ...], outcome: tuple) -> None:
        self.member = member
        self.runs = runs  # each run's arguments after the tool's path
        self.outcome = outcome  # stubbed.outcome of the call

    @property
    def sub_commands(self) -> list[str]:
        return [run[0] for run in self.runs if run and run[0] is not OPERAND]

    @property
    def signature(self) -> str:
        """The twin's signature; a property's is its getter's."""
        import inspect

        obj = self.member.obj
        function = obj.fget if isinstance(obj, property) else obj
        return str(inspect.signature(function))


class Recorder(stubbed.Stub):
    """The stand-in of tests/stubbed.py, keeping each argument vector it is handed."""

    def __init__(self):
        super().__init__()
        self.argvs: list[list] = []

    def run(self, argv, **options):
        self.argvs.append(list(argv))
        return super().run(argv, **options)

    def call(self, argv):
        self.argvs.append(list(argv))
        return super().call(argv)


def called(package, member: Member, recorder: Recorder) -> tuple[tuple[tuple, ...], tuple]:
    """What one call of `member` (stubbed.call) ran, through `recorder` in the package's place of
    `subprocess`, and gave."""
    value = stubbed.fresh(stubbed.listed_name(member))
    recorder.argvs.clear()
    outcome = stubbed.outcome(stubbed.call(package, member, value))
    return tuple(tuple(OPERAND if word is value else word for word in argv[1:]) for argv in recorder.argvs), outcome


@functools.cache
def declared() -> dict[str, Declared]:
    """Every member of the twin by name, with what one call of it ran and gave."""
    import twin

    package = twin.load()
    recorder = Recorder()
    package._util.subprocess = package._launcher.subprocess = recorder
    return {member.name: Declared(member, *called(package, member, recorder)) for member in members(package)}


def sub_commands() -> dict[str, list[str]]:
    """Each sub-command the package runs, with the members that run it, in the members' order."""
    found: dict[str, list[str]] = {}
    for entry in declared().values():
        for sub in entry.sub_commands:
            found.setdefault(sub, [])
            if entry.member.name not in found[sub]:
                found[sub].append(entry.member.name)
    return found


def with_operand() -> list[str]:
    """The sub-commands that the package runs with a caller's object (a handle's name) as an
    operand."""
    return list(dict.fromkeys(run[0] for entry in declared().values() for run in entry.runs
                              if run and run[0] is not OPERAND and OPERAND in run))


def runs_of(sub: str) -> str:
    """The members that run `sub`, for a message: "restart-app (App.restart)"."""
    return f"{sub} ({', '.join(sub_commands().get(sub, []))})"
