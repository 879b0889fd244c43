"""Hostile input: whatever a caller, a collaborator put in place of the package's own or the
control tool hands the package, the result is exactly the interpreter's exception that the
same code written in Python would raise (or its plain answer), and afterwards the package
works as before (the `intact` fixture checks that after every test).

The expectations follow from the order of the steps each operation takes: the tool runner
reads `subprocess.run` before it builds the argument vector, judges `returncode` by its truth
value and formats the outputs with format(); handles read `name` at the call; catalogues ask
`keys()` through `in` (list membership: identity, then equality) and the name maps through a
dict lookup (hash, then equality); `switch` wraps anything that is not a `Launcher` instance
and calls the handle's own `enable`; the launcher state queries compare the exit status with 0.

Hence every test but the last few (the import system and subinterpreters, which are the native
module's alone) runs on the native module and on its twin alike (the `zembric` fixture): the
twin is that Python.
"""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys
import types

import pytest

import stubbed
import vocabulary
from conftest import attribute, by_version, run_python

# The interpreter's own messages, where CPython rewrote them.
NOT_ITERABLE = by_version({(3, 13): "argument of type 'int' is not iterable",
                           (3, 14): "argument of type 'int' is not a container or iterable"})
FORMAT_NOT_STR = by_version({(3, 13): r"__format__ must return a str, not int",
                             (3, 15): r"test_hostile\.FormatsToInt\.__format__\(\) must return a str, not int"})
BOOL_NOT_BOOL = by_version({(3, 13): "__bool__ should return bool, returned int",
                            (3, 15): r"test_hostile\.BoolReturnsInt\.__bool__\(\) must return a bool, not int"})

# In a table: the package's own exception class, and a handle class (Launcher, str) of the
# package's Launcher.
ZEMBRIC_EXCEPTION = "ZembricException"
LAUNCHER_OR_STR = "(Launcher, str)"


def own(zembric, value):
    """A table's value, with the placeholders for the package's own objects made real."""
    if value is ZEMBRIC_EXCEPTION:
        return zembric.ZembricException
    if value is LAUNCHER_OR_STR:
        return zembric.Launcher, str
    return value


def originals(zembric) -> dict:
    return {
        zembric._util: dict(subprocess=subprocess, ZembricException=zembric.ZembricException,
                            zembric=zembric.zembric),
        zembric._app: dict(zembric=zembric.zembric, App=zembric.App, api=zembric.apps),
        zembric._launcher: dict(subprocess=subprocess, zembric=zembric.zembric, Launcher=zembric.Launcher,
                                api=zembric.launchers),
    }


@pytest.fixture(autouse=True)
def intact(request, tool):
    """After each test: the package's namespaces hold their own objects, and it still works
    (the package the test ran against; the native one for a test that takes none)."""
    if "zembric" in request.fixturenames:
        zembric = request.getfixturevalue("zembric")
    else:
        import zembric
    expected = originals(zembric)
    yield
    for module, names in expected.items():
        for name, value in names.items():
            assert vars(module).get(name) is value, f"{module.__name__}.{name} was left changed"
    tool.clear()
    tool.answer("list-apps", out="a\n")
    tool.answer("status", out="Now launched: home (1)\n")
    tool.answer("is-active-launcher")  # yes, printing nothing on our own streams
    assert zembric.apps.keys() == ["a"] and zembric.App("a").start() is None
    assert zembric.launchers.current.name == "home" and zembric.Launcher("home").is_active is True
    assert tool.calls == [["list-apps"], ["start-app", "a"], ["status"], ["is-active-launcher", "home"]]


def check(operation, expected, message=None):
    """Runs `operation`; `expected` is an exception class (its message matched in full against
    the pattern `message` when given) or the value it must return."""
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected) as caught:
            operation()
        assert type(caught.value) is expected
        if message is not None:
            assert re.fullmatch(message, str(caught.value)), str(caught.value)
        return caught.value
    assert operation() == expected
    return None


# --- Names ------------------------------------------------------------------------------------

class BadPath:
    def __fspath__(self):
        raise LookupError("fspath")


NAMES = [
    # name, what the tool receives (or the exception subprocess raises before starting it)
    pytest.param(b"raw", "raw", id="bytes"),
    pytest.param(pathlib.PurePosixPath("some/app"), "some/app", id="path-like"),
    pytest.param("line\nbreak", "line\nbreak", id="newline"),
    pytest.param("--help", "--help", id="leading-hyphens"),
    pytest.param("-", "-", id="hyphen"),
    pytest.param("", "", id="empty"),
    pytest.param(42, TypeError, id="int"),
    pytest.param(None, TypeError, id="None"),
    pytest.param(1.5, TypeError, id="float"),
    pytest.param("a\0b", ValueError, id="NUL-in-text"),
    pytest.param(b"a\0b", ValueError, id="NUL-in-bytes"),
    pytest.param(BadPath(), LookupError, id="fspath-raises"),
]


def name_operations():
    """Every member that hands the tool a caller's object (a handle's name, an argument) last,
    called the way any member can be (tests/stubbed.py), with what the tool receives before
    the object; and enable(True), where the name follows an option."""
    operations = []
    for entry in vocabulary.declared().values():
        runs = [run for run in entry.runs if vocabulary.OPERAND in run]
        if len(runs) == 1 and runs[0][-1] is vocabulary.OPERAND:
            member = entry.member
            operations.append(pytest.param(lambda zembric, name, member=member: stubbed.call(zembric, member, name)(),
                                           list(runs[0][:-1]), id=member.name))
    operations.append(pytest.param(lambda zembric, name: zembric.Launcher(name).enable(True),
                                   ["switch-launcher", "--start"], id="Launcher.enable(True)"))
    return operations


NAME_OPERATIONS = name_operations()


@pytest.mark.parametrize("operation, sub", NAME_OPERATIONS)
@pytest.mark.parametrize("name, received", NAMES)
def test_a_name_reaches_the_tool_as_one_argument_or_is_refused_before_it_runs(zembric, tool, operation, sub, name,
                                                                              received):
    tool.answer("is-enabled-launcher", status=0)
    if isinstance(received, type):
        check(lambda: operation(zembric, name), received)
        assert tool.calls == []
    else:
        operation(zembric, name)
        assert tool.calls == [[*sub, received]]


HANDLE = object()  # in a table of keys: a handle on the name "a"


class TestLookupsWithOddKeys:
    @pytest.fixture(autouse=True)
    def answers(self, tool):
        tool.answer("list-apps", out="a\na\0b\n\n")
        tool.answer("list-running-apps", out="a\n")

    @pytest.mark.parametrize("key, listed", [
        ("a", True), ("a\0b", True), ("", True), (b"a", False), (42, False), (None, False),
        (["a"], False),  # a list is compared, never hashed
        (HANDLE, False),
    ])
    def test_catalogue_membership_is_list_membership(self, zembric, tool, key, listed):
        if key is HANDLE:
            key = zembric.App("a")
        assert (key in zembric.apps) is listed
        if listed:
            assert zembric.apps[key].name is key
        else:
            check(lambda: zembric.apps[key], KeyError, "")
        assert tool.calls == [["list-apps"]] * 2

    @pytest.mark.parametrize("name, answer", [
        ("a", True), (b"a", False), (42, False), (None, False),
        (["a"], TypeError),  # a dict lookup hashes first
    ])
    def test_the_running_query_is_a_dict_lookup(self, zembric, tool, name, answer):
        check(lambda: zembric.App(name).is_running, answer)
        assert tool.calls == [["list-running-apps"]]


# --- Objects whose special methods raise ------------------------------------------------------

class Fails(Exception):
    pass


class RaisingEq:
    def __eq__(self, other):
        raise Fails("eq")

    __hash__ = object.__hash__


class EqualHashRaisingEq(RaisingEq):
    def __hash__(self):
        return hash("a")


class RaisingBool:
    def __bool__(self):
        raise Fails("bool")


class RaisingFormat:
    def __format__(self, spec):
        raise Fails("format")


class FormatsToInt:
    def __format__(self, spec):
        return 42


class RaisingIndex:
    def __index__(self):
        raise Fails("index")


class StatusZeroRaisingIndex(int):
    def __index__(self):
        raise Fails("index")


class StatusRaisingEq(int):
    def __eq__(self, other):
        raise Fails("eq")

    __hash__ = int.__hash__


def result(returncode=0, stdout="", stderr=""):
    return types.SimpleNamespace(returncode=returncode, stdout=stdout, stderr=stderr)


class TestRaisingSpecialMethods:
    def test_eq_raising_in_catalogue_membership(self, zembric, tool):
        tool.answer("list-apps", out="a\n")
        check(lambda: RaisingEq() in zembric.apps, Fails, "eq")
        check(lambda: zembric.apps[RaisingEq()], Fails, "eq")
        tool.answer("list-apps", out="")
        check(lambda: RaisingEq() in zembric.apps, False)  # nothing to compare with

    def test_eq_raising_in_the_running_query_only_on_a_hash_match(self, zembric, tool):
        tool.answer("list-running-apps", out="a\n")
        check(lambda: zembric.App(RaisingEq()).is_running, False)
        check(lambda: zembric.App(EqualHashRaisingEq()).is_running, Fails, "eq")

    def test_bool_raising_for_start_runs_nothing(self, zembric, tool):
        check(lambda: zembric.Launcher("a").enable(RaisingBool()), Fails, "bool")
        check(lambda: zembric.launchers.switch("a", RaisingBool()), Fails, "bool")
        assert tool.calls == []

    @pytest.mark.parametrize("run_result, expected, message", [
        pytest.param(result(RaisingBool()), Fails, "bool", id="returncode-bool-raises"),
        pytest.param(result(RaisingIndex()), ZEMBRIC_EXCEPTION, "\n", id="returncode-judged-by-truth-not-index"),
        pytest.param(result(1, stdout=RaisingFormat()), Fails, "format", id="stdout-format-raises"),
        pytest.param(result(1, stderr=RaisingFormat()), Fails, "format", id="stderr-format-raises"),
        pytest.param(result(1, stdout=FormatsToInt()), TypeError, FORMAT_NOT_STR,
                     id="format-returns-int"),
        pytest.param(result(0, stdout=RaisingFormat()), None, None, id="success-returns-stdout-unformatted"),
    ])
    def test_the_runner_judges_and_formats_what_run_returns(self, zembric, run_result, expected, message):
        expected = own(zembric, expected)
        with attribute(zembric._util, "subprocess", types.SimpleNamespace(run=lambda *a, **k: run_result)):
            if expected is None:
                assert zembric.zembric("x") is run_result.stdout
            else:
                check(lambda: zembric.zembric("x"), expected, message)

    @pytest.mark.parametrize("status, answer", [
        pytest.param(StatusZeroRaisingIndex(0), True, id="int-subclass-equal-to-0"),
        pytest.param(RaisingIndex(), False, id="not-a-number"),
        pytest.param(StatusRaisingEq(0), Fails, id="eq-raises"),
        pytest.param(False, True, id="False-equals-0"),
        pytest.param(0.0, True, id="float-zero"),
        pytest.param("0", False, id="text-zero"),
        pytest.param(None, False, id="None"),
        pytest.param(2**100, False, id="big-int"),
        pytest.param(-(2**100), False, id="big-negative-int"),
    ])
    def test_state_queries_compare_the_status_with_zero(self, zembric, status, answer):
        with attribute(zembric._launcher, "subprocess", types.SimpleNamespace(call=lambda argv: status)):
            check(lambda: zembric.Launcher("a").is_current, answer)


# --- Subclasses and look-alikes -----------------------------------------------------------------

class TestSubclasses:
    @pytest.mark.parametrize("keys, key, expected, message", [
        pytest.param(lambda self: 42, "a", TypeError, NOT_ITERABLE, id="keys-not-iterable"),
        pytest.param(lambda self: (x for x in "abc"), "b", True, None, id="keys-a-generator"),
        pytest.param(lambda self: {"a": 1}, "a", True, None, id="keys-a-dict"),
        pytest.param(lambda self: [][0], "a", IndexError, "list index out of range", id="keys-raises"),
        pytest.param(lambda self: ["a"], RaisingEq(), Fails, "eq", id="keys-compared-with-a-raising-eq"),
    ])
    def test_an_overriding_keys_decides_membership_and_subscription(self, zembric, tool, keys, key, expected, message):
        Catalogue = type("Catalogue", (type(zembric.apps),), {"keys": keys})
        check(lambda: key in Catalogue(), expected, message)
        if expected is True:
            assert Catalogue()[key].name is key
        elif isinstance(expected, type):
            check(lambda: Catalogue()[key], expected, message)
        assert tool.calls == []

    @pytest.mark.parametrize("catalogue", ["apps", "launchers"])
    def test_a_comparison_that_raises_leaves_the_kept_keys_list_its_references(self, native, tool, catalogue):
        """Native only: a reference count."""
        catalogue = getattr(native, catalogue)
        kept = ["a", "b"]
        spare = [kept] * 4  # a reference dropped too many shows as a count too low, not a freed list
        Catalogue = type("Catalogue", (type(catalogue),), {"keys": lambda self: kept})
        before = sys.getrefcount(kept)
        check(lambda: RaisingEq() in Catalogue(), Fails, "eq")
        check(lambda: Catalogue()[RaisingEq()], Fails, "eq")
        assert sys.getrefcount(kept) == before and len(spare) == 4

    @pytest.mark.parametrize("contains, expected", [
        pytest.param(lambda self, key: "yes", "handle", id="truthy-text"),
        pytest.param(lambda self, key: 0, KeyError, id="zero"),
        pytest.param(lambda self, key: RaisingBool(), Fails, id="truth-test-raises"),
        pytest.param(lambda self, key: [][0], IndexError, id="raises"),
    ])
    def test_subscription_asks_the_overriding_contains(self, zembric, tool, contains, expected):
        for base in (type(zembric.apps), type(zembric.launchers)):
            Catalogue = type("Catalogue", (base,), {"__contains__": contains})
            if expected == "handle":
                assert Catalogue()["zz"].name == "zz"
            else:
                check(lambda: Catalogue()["zz"], expected)
        assert tool.calls == []

    @pytest.mark.parametrize("enable, expected, message", [
        pytest.param(lambda self, start: [][0], IndexError, None, id="raises"),
        pytest.param(None, TypeError, "'NoneType' object is not callable", id="not-callable"),
        pytest.param(lambda self: None, TypeError, r".*takes 1 positional argument but 2 were given",
                     id="takes-no-start"),
        pytest.param(lambda self, start: 5, None, None, id="returns-something"),
    ])
    def test_switch_calls_the_handles_own_enable(self, zembric, tool, enable, expected, message):
        Mine = type("Mine", (zembric.Launcher,), {"enable": enable})
        check(lambda: zembric.launchers.switch(Mine("m"), True), expected, message)
        assert tool.calls == []

    def test_a_look_alike_that_is_no_launcher_is_wrapped_and_its_enable_ignored(self, zembric, tool):
        class LookAlike:
            name = "look"
            enable = staticmethod(lambda start=False: pytest.fail("called"))

        check(lambda: zembric.launchers.switch(LookAlike()), TypeError)  # the object becomes the name
        assert tool.calls == []


# --- Module attributes replaced by odd objects ------------------------------------------------

def listing(text):
    return lambda *args: text


ODD_ATTRIBUTES = [
    # submodule ("": the package), name, replacement, operation, exception or answer, message
    pytest.param("_util", "subprocess", 42, lambda zembric: zembric.zembric("x"),
                 AttributeError, "'int' object has no attribute 'run'", id="util.subprocess=int"),
    pytest.param("_util", "subprocess", types.SimpleNamespace(run=42), lambda zembric: zembric.zembric("x"),
                 TypeError, "'int' object is not callable", id="util.subprocess.run=int"),
    pytest.param("_util", "subprocess", types.SimpleNamespace(run=lambda *a, **k: None),
                 lambda zembric: zembric.zembric("x"),
                 AttributeError, "'NoneType' object has no attribute 'returncode'", id="run-returns-None"),
    pytest.param("_util", "ZembricException", 42, lambda zembric: zembric.App("a").stop(),
                 TypeError, "'int' object is not callable", id="util.ZembricException=int"),
    pytest.param("_util", "ZembricException", str, lambda zembric: zembric.App("a").stop(),
                 TypeError, "exceptions must derive from BaseException", id="util.ZembricException=str"),
    pytest.param("_util", "ZembricException", KeyError, lambda zembric: zembric.App("a").stop(),
                 KeyError, r"'refused\\n\\n'", id="util.ZembricException=KeyError"),
    pytest.param("_launcher", "subprocess", None, lambda zembric: zembric.Launcher("a").is_current,
                 AttributeError, "'NoneType' object has no attribute 'call'", id="launcher.subprocess=None"),
    pytest.param("_app", "zembric", 42, lambda zembric: zembric.apps.keys(),
                 TypeError, "'int' object is not callable", id="app.zembric=int"),
    pytest.param("_app", "zembric", listing(42), lambda zembric: zembric.apps.keys(),
                 AttributeError, "'int' object has no attribute 'splitlines'", id="runner-returns-int"),
    pytest.param("_app", "zembric", listing(None), lambda zembric: zembric.apps.running,
                 AttributeError, "'NoneType' object has no attribute 'splitlines'", id="runner-returns-None"),
    pytest.param("_app", "zembric", listing(b"a\nb"), lambda zembric: "a" in zembric.apps, False, None,
                 id="runner-returns-bytes"),
    pytest.param("_app", "zembric", listing(["a"]), lambda zembric: zembric.apps.keys(),
                 AttributeError, "'list' object has no attribute 'splitlines'", id="runner-returns-list"),
    pytest.param("_app", "App", 42, lambda zembric: zembric.apps["a"],
                 TypeError, "'int' object is not callable", id="app.App=int"),
    pytest.param("_app", "App", str, lambda zembric: zembric.apps.running, {"a": "a"}, None, id="app.App=str"),
    pytest.param("_app", "App", 42, lambda zembric: zembric.apps.paused, {}, None, id="app.App-unused-for-no-lines"),
    pytest.param("_app", "api", 42, lambda zembric: zembric.App("a").is_running,
                 AttributeError, "'int' object has no attribute 'running'", id="app.api=int"),
    pytest.param("_app", "api", types.SimpleNamespace(paused=["a"]), lambda zembric: zembric.App("a").is_paused,
                 True, None,
                 id="app.api.paused=list"),
    pytest.param("_app", "api", types.SimpleNamespace(running=42), lambda zembric: zembric.App("a").is_running,
                 TypeError, NOT_ITERABLE, id="app.api.running=int"),
    pytest.param("_launcher", "Launcher", 42, lambda zembric: zembric.launchers.switch("a"),
                 TypeError, r"isinstance\(\) arg 2 must be a type, a tuple of types, or a union",
                 id="launcher.Launcher=int-in-switch"),
    pytest.param("_launcher", "Launcher", 42, lambda zembric: zembric.launchers.current,
                 TypeError, "'int' object is not callable", id="launcher.Launcher=int-in-current"),
    pytest.param("_launcher", "Launcher", LAUNCHER_OR_STR, lambda zembric: zembric.launchers.switch("a"),
                 AttributeError, "'str' object has no attribute 'enable'", id="launcher.Launcher=tuple"),
    pytest.param("_launcher", "zembric", listing("short\n"), lambda zembric: zembric.launchers.current.name, "", None,
                 id="status-line-too-short"),
    pytest.param("_launcher", "zembric", listing(""), lambda zembric: zembric.launchers.current,
                 IndexError, "list index out of range", id="status-empty"),
    pytest.param("_launcher", "zembric", listing([]), lambda zembric: zembric.launchers.current,
                 AttributeError, "'list' object has no attribute 'splitlines'", id="status-a-list"),
    pytest.param("", "zembric", None, lambda zembric: zembric.apps.keys(), ["a"], None,
                 id="package.zembric-unused-by-calls"),
    pytest.param("", "App", None, lambda zembric: zembric.apps["a"].name, "a", None,
                 id="package.App-unused-by-calls"),
]


@pytest.mark.parametrize("module, name, replacement, operation, expected, message", ODD_ATTRIBUTES)
def test_a_module_attribute_replaced_by_an_odd_object(zembric, tool, module, name, replacement, operation, expected,
                                                      message):
    tool.answer(out="a\n")
    tool.answer("stop-app", out="refused\n", status=1)
    tool.answer("list-paused-apps", out="")
    with attribute(getattr(zembric, module) if module else zembric, name, own(zembric, replacement)):
        check(lambda: operation(zembric), expected, message)


# --- What subprocess.run hands back -------------------------------------------------------------

class Attributes:
    def __init__(self, **values):
        vars(self).update(values)


class RaisingReturncode:
    stdout = stderr = ""

    @property
    def returncode(self):
        raise Fails("returncode")


class BoolReturnsInt:
    def __bool__(self):
        return 2


@pytest.mark.parametrize("returned, expected, message", [
    pytest.param(Attributes(), AttributeError, ".*'returncode'", id="nothing"),
    pytest.param(Attributes(returncode=0), AttributeError, ".*'stdout'", id="success-without-stdout"),
    pytest.param(Attributes(returncode=0, stdout="out"), "out", None, id="success-needs-no-stderr"),
    pytest.param(Attributes(returncode=1, stderr="e"), AttributeError, ".*'stdout'", id="failure-without-stdout"),
    pytest.param(Attributes(returncode=1, stdout="o"), AttributeError, ".*'stderr'", id="failure-without-stderr"),
    pytest.param(RaisingReturncode(), Fails, "returncode", id="returncode-raises"),
    pytest.param(Attributes(returncode=BoolReturnsInt(), stdout="", stderr=""),
                 TypeError, BOOL_NOT_BOOL, id="bool-returns-int"),
    pytest.param(Attributes(returncode="", stdout="o", stderr=""), "o", None, id="empty-text-is-false"),
    pytest.param(Attributes(returncode="0", stdout="o", stderr=""), ZEMBRIC_EXCEPTION, "o\n", id="text-0-is-true"),
    pytest.param(Attributes(returncode=[], stdout="o", stderr=""), "o", None, id="empty-list-is-false"),
    pytest.param(Attributes(returncode=-9, stdout="o", stderr="e"), ZEMBRIC_EXCEPTION, "o\ne", id="negative"),
    pytest.param(Attributes(returncode=0, stdout=42, stderr=""), 42, None, id="stdout-any-object"),
    pytest.param(Attributes(returncode=1, stdout=None, stderr=b"e"), ZEMBRIC_EXCEPTION, "None\nb'e'",
                 id="outputs-formatted"),
])
def test_what_run_returns(zembric, returned, expected, message):
    expected = own(zembric, expected)
    with attribute(zembric._util, "subprocess", types.SimpleNamespace(run=lambda *a, **k: returned)):
        check(lambda: zembric.zembric("x"), expected, message)


def test_run_raising_passes_unchanged(zembric):
    def run(*args, **kwargs):
        raise PermissionError(13, "denied")

    with attribute(zembric._util, "subprocess", types.SimpleNamespace(run=run)):
        error = check(lambda: zembric.Launcher("a").start(), PermissionError)
    assert error.errno == 13


# --- The interpreter around the package ---------------------------------------------------------
# The native module's alone: how its finder and loader meet the import system.

def test_a_deleted_sys_meta_path_fails_the_first_import_and_a_later_one_works():
    result = run_python("""
        import sys
        saved = sys.meta_path
        del sys.meta_path
        try:
            import zembric
        except AttributeError as error:
            print(error)
        sys.meta_path = saved
        import zembric
        print(zembric.apps.keys.__qualname__, sum(type(f).__name__ == "submodule_loader" for f in sys.meta_path))
    """)
    assert result.stdout.splitlines() == ["module 'sys' has no attribute 'meta_path'", "API.keys 1"]


# Each kind of subinterpreter: the legacy one of the C API, and those of the interpreters
# module: sharing the main one's GIL and allocator, isolated (a GIL of its own), and sharing
# the GIL but allocating from a heap of its own.
SUBINTERPRETERS = """
    import _interpreters, _testcapi
    code = "import zembric"
    def subinterpreters():
        print("run_in_subinterp", _testcapi.run_in_subinterp(code), flush=True)
        for name, config in [("legacy", "legacy"), ("isolated", "isolated"),
                             ("own heap", _interpreters.new_config("isolated", gil="shared"))]:
            interpreter = _interpreters.create(config)
            try:
                error = _interpreters.exec(interpreter, code)
            finally:
                _interpreters.destroy(interpreter)
            print(name, error and f"{{error.type.__name__}}: {{error.msg}}", flush=True)
    def main():
        import zembric
        print("main", zembric.apps.keys(), flush=True)
    {order}
"""

REFUSED = "ImportError: zembric runs in the main interpreter only, not in a subinterpreter"
SUBINTERPRETER_LINES = [
    "run_in_subinterp -1", f"legacy {REFUSED}",
    # A module without a per-interpreter-GIL slot is refused by the interpreter itself.
    "isolated ImportError: module zembric does not support loading in subinterpreters",
    f"own heap {REFUSED}",
]


@pytest.mark.parametrize("order", ["main(); subinterpreters(); main()",
                                   "subinterpreters(); main(); subinterpreters()"],
                         ids=["main-first", "subinterpreters-first"])
def test_subinterpreters_refuse_the_package_and_the_main_interpreter_keeps_it(tool, order):
    """The module keeps its state for the process (types, names, the finder on one
    sys.meta_path), which suits one interpreter: every other one refuses it with an
    ImportError before anything is made there, whichever imported first."""
    tool.answer("list-apps", out="a\n")
    result = run_python(SUBINTERPRETERS.format(order=order))
    expected = {"main()": ["main ['a']"], "subinterpreters()": SUBINTERPRETER_LINES}
    assert result.stdout.splitlines() == [line for step in order.split("; ") for line in expected[step]]
    assert REFUSED in result.stderr  # run_in_subinterp's traceback
