"""The package seen through inspect, pydoc, pickle and copy, as a pure-Python one would be."""

import copy
import dis
import inspect
import io
import json
import pickle
import pydoc
import re
import sys
import types
from pathlib import Path
from unittest import mock

import pytest

import zembric
from zembric import App, Launcher, ZembricException, _app, _launcher, _util

import vocabulary
from conftest import attribute, by_version, run_python

NATIVE_FUNCTION = type(zembric.zembric)
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

# Up to 3.13 a function gives inspect its own __signature__, with the annotations' values; from
# 3.14 on inspect builds it, in the annotation format it is asked for, as for a plain def.
SIGNATURE_OF_ITS_OWN = by_version({(3, 13): True, (3, 14): False})

# Every function of the package, by module and qualified name (a property by its getter).
SIGNATURES = {
    "zembric._util.zembric": "(*args: str) -> str",
    "zembric._app.App.__init__": "(self, name: str) -> None",
    "zembric._app.App.is_running": "(self) -> bool",
    "zembric._app.App.is_paused": "(self) -> bool",
    "zembric._app.App.start": "(self) -> None",
    "zembric._app.App.stop": "(self) -> None",
    "zembric._app.App.pause": "(self) -> None",
    "zembric._app.App.resume": "(self) -> None",
    "zembric._app.API.keys": "(self) -> list[str]",
    "zembric._app.API.__contains__": "(self, key: str) -> bool",
    "zembric._app.API.__getitem__": "(self, key: str) -> zembric._app.App",
    "zembric._app.API.running": "(self) -> dict[str, zembric._app.App]",
    "zembric._app.API.paused": "(self) -> dict[str, zembric._app.App]",
    "zembric._launcher.Launcher.__init__": "(self, name: str) -> None",
    "zembric._launcher.Launcher.logs":
        "(self, _onlogline: collections.abc.Callable[[str], None] | None = None) -> list[str] | None",
    "zembric._launcher.Launcher.start": "(self) -> None",
    "zembric._launcher.Launcher.stop": "(self) -> None",
    "zembric._launcher.Launcher.enable": "(self, start: bool = False) -> None",
    "zembric._launcher.Launcher.is_current": "(self) -> bool",
    "zembric._launcher.Launcher.is_enabled": "(self) -> bool",
    "zembric._launcher.Launcher.is_active": "(self) -> bool",
    "zembric._launcher.API.keys": "(self) -> list[str]",
    "zembric._launcher.API.__contains__": "(self, key: str) -> bool",
    "zembric._launcher.API.__getitem__": "(self, key: str) -> zembric._launcher.Launcher",
    "zembric._launcher.API.current": "(self) -> zembric._launcher.Launcher",
    "zembric._launcher.API.switch":
        "(self, launcher: zembric._launcher.Launcher | str, start: bool = False) -> None",
}


def member_at(path: str):
    """The object "zembric.<submodule>.<qualified name>" names: a function or a property."""
    parts = path.split(".")
    obj = sys.modules[".".join(parts[:2])]
    for part in parts[2:]:
        obj = getattr(obj, part)
    return obj


def function_at(path: str):
    """The function "zembric.<submodule>.<qualified name>" names (a property: its getter)."""
    obj = member_at(path)
    return obj.fget if isinstance(obj, property) else obj


GETTERS = [path for path in SIGNATURES if isinstance(member_at(path), property)]
FOUND_BY_NAME = [path for path in SIGNATURES if path not in GETTERS]


class Plain:
    """A plain-Python class with a read-only property, as the package's classes have them."""

    @property
    def value(self) -> bool:
        return True


def all_functions():
    """Every native function reachable from the modules, by module and qualified name."""
    found = {}
    for module in (_util, _app, _launcher):
        for value in vars(module).values():
            members = vars(value).values() if isinstance(value, type) else [value]
            for member in members:
                function = member.fget if isinstance(member, property) else member
                if type(function) is NATIVE_FUNCTION and function.__module__ == module.__name__:
                    found[f"{function.__module__}.{function.__qualname__}"] = function
    return found


class TestSignatures:
    def test_the_table_covers_every_function(self):
        declared = {entry.member.path: entry.signature for entry in vocabulary.declared().values()
                    if entry.member.kind != "class"}
        missing = [f'"{path}": "{signature}"' for path, signature in declared.items() if path not in SIGNATURES]
        assert not missing, f"tests/test_introspection.py: add to SIGNATURES {', '.join(missing)}"
        assert set(all_functions()) == set(SIGNATURES) == set(declared)

    @pytest.mark.parametrize("path", SIGNATURES)
    def test_signature(self, path):
        function = function_at(path)
        signature = inspect.signature(function)
        assert str(signature) == SIGNATURES[path]
        # The annotations and defaults are the function's own objects, not copies or texts.
        annotations = function.__annotations__
        assert signature.return_annotation is annotations["return"]
        defaults = dict(zip(reversed(signature.parameters), reversed(function.__defaults__ or ())))
        for name, parameter in signature.parameters.items():
            assert parameter.annotation is annotations.get(name, inspect.Parameter.empty)
            assert parameter.default is defaults.get(name, inspect.Parameter.empty)

    @pytest.mark.parametrize("callable_, expected", [
        (lambda: App("clock").start, "() -> None"),
        (lambda: App("clock").__init__, "(name: str) -> None"),
        (lambda: Launcher("home").enable, "(start: bool = False) -> None"),
        (lambda: zembric.apps.__getitem__, "(key: str) -> zembric._app.App"),
        (lambda: zembric.launchers.switch,
         "(launcher: zembric._launcher.Launcher | str, start: bool = False) -> None"),
        (lambda: App, "(name: str) -> None"),
        (lambda: Launcher, "(name: str) -> None"),
        (lambda: _app.API, "()"),
    ], ids=["App().start", "App().__init__", "Launcher().enable", "apps.__getitem__", "launchers.switch",
            "App", "Launcher", "API"])
    def test_bound_methods_and_classes_drop_self(self, callable_, expected):
        assert str(inspect.signature(callable_())) == expected

    def test_signature_follows_rebound_defaults_and_annotations(self):
        enable = Launcher.enable
        with attribute(enable, "__defaults__", (True,)), attribute(enable, "__annotations__", {"start": int}):
            assert str(inspect.signature(enable)) == "(self, start: int = True)"
        with attribute(enable, "__defaults__", None):
            assert str(inspect.signature(enable)) == "(self, start: bool) -> None"
        assert str(inspect.signature(enable)) == "(self, start: bool = False) -> None"

    def test_an_assigned_signature_takes_precedence(self):
        start = App.start
        replacement = inspect.Signature()
        start.__signature__ = replacement
        try:
            assert inspect.signature(start) is replacement
        finally:
            del start.__signature__
        assert str(inspect.signature(start)) == "(self) -> None"
        with pytest.raises(AttributeError):
            del start.__signature__

    # How the signature binds must be how the call binds.
    @pytest.mark.parametrize("args, kwargs", [
        ((), {}), (("h",), {}), (("h", None), {}), (("h", None, None), {}), (("h",), {"_onlogline": None}),
        ((), {"self": "h"}), (("h", None), {"_onlogline": None}), (("h",), {"callback": None}),
    ])
    def test_signature_binds_as_the_call_does(self, args, kwargs):
        logs = Launcher.logs  # raises NotImplementedError once its arguments are bound
        try:
            inspect.signature(logs).bind(*args, **kwargs)
            binds = True
        except TypeError:
            binds = False
        with pytest.raises(NotImplementedError if binds else TypeError):
            logs(*args, **kwargs)

    def test_inspect_sees_routines(self):
        start = App.start
        assert inspect.isroutine(start) and inspect.ismethoddescriptor(start)
        assert not inspect.isfunction(start) and not inspect.isbuiltin(start)
        assert inspect.ismethod(App("clock").start) and inspect.isroutine(App("clock").start)
        assert inspect.getmodule(start) is _app and inspect.getmodule(zembric.zembric) is _util
        assert inspect.getdoc(start) is None
        spec = inspect.getfullargspec(Launcher.enable)
        assert (spec.args, spec.varargs, spec.defaults) == (["self", "start"], None, (False,))
        assert inspect.getfullargspec(zembric.zembric).varargs == "args"
        kinds = {attr.name: attr.kind for attr in inspect.classify_class_attrs(Launcher)
                 if attr.name in ("enable", "is_current")}
        assert kinds == {"enable": "method", "is_current": "property"}

    def test_import_leaves_inspect_unloaded(self):
        run_python(f"""
            import sys
            import zembric
            assert "inspect" not in sys.modules, "imported at import"
            if {SIGNATURE_OF_ITS_OWN}:
                zembric.App.start.__signature__
                assert "inspect" in sys.modules
        """)


class TestTypes:
    # The package's own types are named inside it, as a class defined in its namespace is.
    @pytest.mark.parametrize("instance, name, instance_repr", [
        (zembric.zembric, "native_function", r"<function zembric at 0x[0-9a-f]+>"),
        (zembric.__loader__, "submodule_loader", r"<zembric\.submodule_loader object at 0x[0-9a-f]+>"),
    ], ids=["function", "loader"])
    def test_named_in_the_package(self, instance, name, instance_repr):
        cls = type(instance)
        assert (cls.__module__, cls.__name__, cls.__qualname__) == ("zembric", name, name)
        assert repr(cls) == f"<class 'zembric.{name}'>"
        assert re.fullmatch(instance_repr, repr(instance)), repr(instance)


# How pydoc shows an annotation: up to 3.13 its value (a class by its qualified name), from 3.14 on
# its source text (annotationlib's STRING format), as a plain def's.
def hint(value: str, text: str) -> str:
    return by_version({(3, 13): value, (3, 14): text})


APP_HINT = hint("zembric._app.App", "App")
LAUNCHER_HINT = hint("zembric._launcher.Launcher", "Launcher")
CALLABLE_HINT = hint("collections.abc.Callable", "Callable")


class TestHelp:
    @pytest.mark.parametrize("obj, lines", [
        (zembric, ["zembric(*args: str) -> str", "class Launcher(builtins.object)", "Launcher(name: str) -> None",
                   "enable(self, start: bool = False) -> None", "resume(self) -> None"]),
        (Launcher, ["Launcher(name: str) -> None", "__init__(self, name: str) -> None",
                    f"logs(self, _onlogline: {CALLABLE_HINT}[[str], None] | None = None) -> list[str] | None",
                    "enable(self, start: bool = False) -> None", "start(self) -> None", "stop(self) -> None",
                    "Readonly properties defined here:", "is_current"]),
        (App, ["App(name: str) -> None", "start(self) -> None", "is_running", "is_paused"]),
        (zembric.apps, [f"__getitem__(self, key: str) -> {APP_HINT}", "keys(self) -> list[str]",
                        "__contains__(self, key: str) -> bool", "running"]),
        (zembric.launchers, [f"switch(self, launcher: {LAUNCHER_HINT} | str, start: bool = False) -> None",
                             f"__getitem__(self, key: str) -> {LAUNCHER_HINT}", "current"]),
        (_util, ["zembric(*args: str) -> str", "class ZembricException(builtins.Exception)"]),
        (App("clock").start, ["start() -> None method of zembric._app.App instance"]),
        (Launcher.is_current.fget, ["is_current(self) -> bool"]),
    ], ids=["package", "Launcher", "App", "apps", "launchers", "_util", "bound", "getter"])
    def test_text(self, obj, lines):
        text = pydoc.plain(pydoc.render_doc(obj))
        rendered = [line.lstrip(" |") for line in text.splitlines()]
        for line in lines:
            assert line in rendered, text
        assert "(...)" not in text

    @pytest.mark.parametrize("obj", [zembric, _app, _launcher, _util, App, Launcher, zembric.apps, zembric.zembric])
    def test_html(self, obj):
        html = pydoc.render_doc(obj, renderer=pydoc.html)
        assert "(...)" not in html and "-&gt;" in html

    def test_help_writes_the_signatures(self, capsys, monkeypatch):
        monkeypatch.setattr(pydoc, "pager", lambda text, title="": print(pydoc.plain(text)))
        help(Launcher)
        assert "enable(self, start: bool = False) -> None" in capsys.readouterr().out


def roundtrips(obj):
    """obj after each pickle protocol, copy.copy and copy.deepcopy."""
    for protocol in PROTOCOLS:
        yield f"pickle {protocol}", pickle.loads(pickle.dumps(obj, protocol))
    yield "copy", copy.copy(obj)
    yield "deepcopy", copy.deepcopy(obj)


class TestPickle:
    @pytest.mark.parametrize("path", FOUND_BY_NAME)
    def test_functions_come_back_as_themselves(self, path):
        function = function_at(path)
        for how, twin in roundtrips(function):
            assert twin is function, how

    def test_functions_load_in_a_fresh_interpreter(self):
        data = pickle.dumps([zembric.zembric, App.start, _launcher.API.switch, Launcher.enable], 2)
        run_python(f"""
            import pickle
            loaded = pickle.loads({data!r})
            import zembric
            assert loaded == [zembric.zembric, zembric.App.start, zembric._launcher.API.switch,
                              zembric.Launcher.enable], loaded
        """)

    @pytest.mark.parametrize("protocol", PROTOCOLS)
    def test_a_function_no_longer_found_by_its_name_is_refused(self, protocol):
        start = App.start
        with attribute(App, "start", App.stop):
            with pytest.raises(pickle.PicklingError):
                pickle.dumps(start, protocol)

    # Pickle finds a property's getter under its qualified name as the property, and refuses
    # it; copy keeps a function as it is.
    @pytest.mark.parametrize("dumps", [pickle.dumps, pickle._dumps], ids=["C pickler", "Python pickler"])
    @pytest.mark.parametrize("path", GETTERS)
    def test_a_property_getter_is_refused_as_a_python_one_is(self, path, dumps):
        getter, python_getter = function_at(path), Plain.value.fget

        def refusal(function):
            with pytest.raises(pickle.PicklingError) as raised:
                dumps(function, protocol)
            text = str(raised.value).replace(repr(function), "<getter>")
            return text.replace(f"{function.__module__}.{function.__qualname__}", "<name>")

        for protocol in PROTOCOLS:
            assert refusal(getter) == refusal(python_getter), protocol
        assert copy.copy(getter) is getter and copy.deepcopy(getter) is getter

    def test_bound_methods(self):
        for how, twin in roundtrips(Launcher("home").enable):
            assert twin.__func__ is Launcher.enable and twin.__self__.name == "home", how

    @pytest.mark.parametrize("cls", [App, Launcher])
    @pytest.mark.parametrize("name", ["clock", "", "two words", ("not", "a", "str")])
    def test_handles(self, cls, name):
        handle = cls(name)
        handle.note = ["extra"]
        for how, twin in roundtrips(handle):
            assert type(twin) is cls and twin is not handle, how
            assert twin.name == name and twin.note == ["extra"], how

    def test_exception_made_by_the_runner(self, tool):
        tool.answer("start-app", out="refused\n", err="no such app", status=3)
        with pytest.raises(ZembricException) as raised:
            zembric.zembric("start-app", "ghost")
        for how, twin in roundtrips(raised.value):
            assert type(twin) is ZembricException, how
            assert twin.args == ("refused\n\nno such app",) and str(twin) == str(raised.value), how

    @pytest.mark.parametrize("args", [(), ("message",), ("a", 2)])
    def test_exception_with_any_arguments(self, args):
        for how, twin in roundtrips(ZembricException(*args)):
            assert type(twin) is ZembricException and twin.args == args, how

    @pytest.mark.parametrize("catalogue", [zembric.apps, zembric.launchers], ids=["apps", "launchers"])
    def test_catalogues_come_back_working(self, catalogue, tool):
        tool.answer(out="one\ntwo\n")
        for how, twin in roundtrips(catalogue):
            assert type(twin) is type(catalogue), how
            assert twin.keys() == ["one", "two"], how


# --- The package beside its plain-Python twin ----------------------------------------------------

# tests/twin: the package written as plain Python, the same classes and functions; in a fresh
# interpreter, `twin.load()` imports it under the package's own names beside the native package.
TESTS = str(Path(__file__).resolve().parent)


def shown(value) -> str:
    """A value's repr with object addresses made alike."""
    return re.sub(r"0x[0-9a-f]+", "0x?", repr(value))


# The annotations of each function as the interpreter gives them for a Python function: read
# through __annotations__, and (from 3.14 on) through annotationlib in every format. Run in a
# fresh interpreter for the package and its twin alike, whose functions evaluate their
# annotations when made up to 3.13 and at the first read from 3.14 on.
ANNOTATIONS_SEEN = """
    import re, sys
    sys.path.insert(0, {tests!r})
    import zembric, twin
    zembric_py = twin.load()

    def shown(value):
        return re.sub(r"0x[0-9a-f]+", "0x?", repr(value))

    def outcome(read):
        try:
            return shown(read())
        except Exception as error:
            return f"{{type(error).__name__}}: {{error}}"

    def seen(function):
        found = [outcome(lambda: function.__annotations__)]
        if sys.version_info >= (3, 14):
            import annotationlib
            for form in (annotationlib.Format.FORWARDREF, annotationlib.Format.STRING):
                found.append(outcome(lambda: annotationlib.get_annotations(function, format=form)))
        return found

    def functions(package):
        api = package._app.API
        return [api.__getitem__, api.running.fget, package._launcher.API.current.fget,
                package._launcher.Launcher.logs, package._launcher.API.switch]

    native, twin = functions(zembric), functions(zembric_py)
    for package in (zembric, zembric_py):
        {change}
    print([seen(function) for function in native] == [seen(function) for function in twin])
    print([seen(function) for function in native], [seen(function) for function in twin])
"""


# Every module-level name of the package and its submodules, as deleted in the comparisons below.
DELETED_NAMES = [f"{module.__name__.removeprefix('zembric')}.{name}".lstrip(".")
                 for module in (zembric, _app, _launcher, _util) for name in vars(module) if not name.startswith("__")]

# The package and its twin seen through inspect.signature (in every annotation format the
# interpreter has) and pydoc, after one module-level name was deleted: every public callable
# (functions, property getters, bound methods, classes) and the help page of every module,
# class and catalogue. Each change is made on copies of both packages imported anew, since
# functions keep the annotations read once. The help pages leave out what only the twin's
# files give (its comments, its folder's contents, its path), the title (pydoc names the
# function's type) and the docstring the twin's __init__ inherits from object.
PYLAYER = str(Path(__file__).resolve().parent / "twin")  # holds zembric_py, imported under that name
SEEN_THROUGH_INSPECT_AND_PYDOC = r"""
    import importlib, inspect, json, pydoc, re, sys
    sys.path.insert(0, {pylayer!r})
    if sys.version_info >= (3, 14):
        from annotationlib import Format
        FORMATS = {{"VALUE": {{}}, **{{form: {{"annotation_format": getattr(Format, form)}}
                                    for form in ("FORWARDREF", "STRING")}}}}
    else:
        FORMATS = {{"VALUE": {{}}}}
    INHERITED = "Initialize self.  See help(type(self)) for accurate signature."
    OWN_FILES = ("DESCRIPTION", "PACKAGE CONTENTS", "SUBMODULES", "FILE")

    def shown(text):
        return re.sub(r"0x[0-9a-f]+", "0x?", text.replace("zembric_py", "zembric"))

    def outcome(read):
        try:
            return shown(str(read()))
        except Exception as error:
            return f"{{type(error).__name__}}: {{shown(str(error))}}"

    # Each annotation by its repr: the text of a forward reference the twin makes may name
    # annotationlib's stand-ins for the parts it did resolve (str shows as the stand-in's
    # name), where its repr shows the source text.
    def signature(obj, keywords):
        found = inspect.signature(obj, **keywords)
        return [*((p.name, p.kind.name, repr(p.default), repr(p.annotation)) for p in found.parameters.values()),
                repr(found.return_annotation)]

    def page(obj):
        text = pydoc.plain(pydoc.render_doc(obj)).split("\n", 1)[1]
        sections = re.split(r"\n(?=[A-Z][A-Z ]*\n)", text)
        kept = "\n".join(part for part in sections if part.split("\n")[0] not in OWN_FILES)
        return "\n".join(line for line in kept.splitlines() if line.strip(" |") != INHERITED)

    def fresh(name):
        for key in [key for key in sys.modules if key.split(".")[0] == name]:
            del sys.modules[key]
        return importlib.import_module(name)

    def seen(package, change):
        callables, pages = {{}}, [package]
        for module in (package._util, package._app, package._launcher):
            pages.append(module)
            for name, value in vars(module).items():
                if getattr(value, "__module__", None) != module.__name__:
                    continue
                path = module.__name__.split(".")[1] + "." + name
                callables[path] = value
                if not isinstance(value, type):
                    continue
                instance = value("x") if name in ("App", "Launcher") else module.api if name == "API" else None
                pages += [value] + ([instance] if instance else [])
                for member, item in vars(value).items():
                    if isinstance(item, property):
                        callables[path + "." + member] = item.fget
                    elif inspect.isroutine(item):
                        callables[path + "." + member] = item
                        if instance:
                            callables[path + "()." + member] = getattr(instance, member)
        exec(change, {{"package": package}})
        found = {{f"{{path}} {{form}}": outcome(lambda: signature(obj, keywords))
                 for path, obj in callables.items() for form, keywords in FORMATS.items()}}
        found.update((f"page {{i}}", outcome(lambda: page(obj))) for i, obj in enumerate(pages))
        return found

    print(json.dumps({{change: [seen(fresh(name), change) for name in ("zembric", "zembric_py")]
                      for change in {changes!r}}}))
"""


@pytest.fixture(scope="module")
def seen_through_inspect_and_pydoc():
    changes = ["pass", *(f"del package.{name}" for name in DELETED_NAMES)]
    result = run_python(SEEN_THROUGH_INSPECT_AND_PYDOC.format(pylayer=PYLAYER, changes=changes))
    return json.loads(result.stdout)


@pytest.mark.parametrize("deleted", [None, *DELETED_NAMES])
def test_signatures_and_help_as_the_twins_with_any_name_deleted(seen_through_inspect_and_pydoc, deleted):
    native, twin = seen_through_inspect_and_pydoc["pass" if deleted is None else f"del package.{deleted}"]
    assert native.keys() == twin.keys()
    assert {key: (value, twin[key]) for key, value in native.items() if value != twin[key]} == {}
    assert not [key for key, value in native.items() if key.startswith("page") and "Error: " in value[:40]]


class TestAnnotations:
    @pytest.mark.parametrize("change", [
        "pass",
        "del package._app.App, package._launcher.Launcher",
        "package._app.App = int; package._launcher.Callable = 'text'",
        "del package._launcher.Callable",
    ], ids=["unchanged", "names-deleted", "names-rebound", "Callable-deleted"])
    def test_as_the_twins_after_the_names_they_use_changed(self, change):
        same, found = run_python(ANNOTATIONS_SEEN.format(tests=TESTS, change=change)).stdout.splitlines()
        assert same == "True", found

    @pytest.mark.parametrize("steps", [
        "f.__annotations__ = {'x': 1}",
        "del f.__annotations__",
        "f.__annotate__ = None",
        "f.__annotate__ = lambda format: {'y': format}",
        "f.__annotate__ = lambda format: 5",
        "f.__annotate__ = 3",
        "del f.__annotate__",
        "f.__annotations__ = None; f.__annotate__ = None",
        "f.__annotations__; f.__annotate__ = lambda format: {}",
    ])
    def test_assigning_annotations_or_annotate_as_on_the_twin(self, steps):
        code = f"""
            import re, sys
            sys.path.insert(0, {TESTS!r})
            import zembric, twin
            zembric_py = twin.load()

            def state(f):
                found = []
                for step in ({steps!r}, "f.__annotations__", "f.__annotate__", "f.__annotate__(1)"):
                    try:
                        exec(step)
                        found.append(repr(eval(step)) if "=" not in step and "del" not in step else "ok")
                    except Exception as error:
                        found.append(type(error).__name__ + ": " + str(error))
                    found[-1] = re.sub(r"<[^<>]*>", "<object>", re.sub(r"0x[0-9a-f]+", "", found[-1])).replace(
                        "zembric.native_function", "function")
                return found
            print(state(zembric.Launcher.enable) == state(zembric_py.Launcher.enable))
            print(state(zembric.Launcher.enable), state(zembric_py.Launcher.enable))
        """
        same, found = run_python(code).stdout.splitlines()
        assert same == "True", found

    def test_annotate_exactly_where_the_interpreter_has_it(self):
        assert hasattr(Launcher.enable, "__annotate__") == (sys.version_info >= (3, 14))


# A function of the package and the plain `def` it amounts to, without its body.
class PlainLauncher:
    def __init__(self, name): ...
    def enable(self, start=False): ...
    def logs(self, _onlogline=None): ...


class PlainAPI:
    def switch(self, launcher, start=False): ...


def plain_zembric(*args): ...


BINDING_CASES = [
    (Launcher, PlainLauncher, ("a",), {"nme": 1}),
    (Launcher, PlainLauncher, (), {"name": 1, "nam": 2}),
    (Launcher, PlainLauncher, (), {"x": 1}),
    (Launcher("a").enable, PlainLauncher("a").enable, (), {"strat": True}),
    (Launcher("a").enable, PlainLauncher("a").enable, (), {"Start": True}),
    (Launcher("a").enable, PlainLauncher("a").enable, (True,), {"start": True}),
    (Launcher("a").enable, PlainLauncher("a").enable, (1, 2), {}),
    (Launcher.enable, PlainLauncher.enable, (), {"slf": 1}),
    (Launcher.logs, PlainLauncher.logs, (), {}),
    (Launcher("a").logs, PlainLauncher("a").logs, (), {"onlogline": None}),
    (zembric.launchers.switch, PlainAPI().switch, (), {"launchr": "a"}),
    (zembric.launchers.switch, PlainAPI().switch, (), {}),
    (zembric.zembric, plain_zembric, (), {"args": "a"}),
    (zembric.zembric, plain_zembric, (), {"arg": 1}),  # a *args parameter is never suggested
]


def binding_error(function, args, kwargs) -> str:
    with pytest.raises(TypeError) as caught:
        function(*args, **kwargs)
    return str(caught.value).replace("PlainLauncher", "Launcher").replace("PlainAPI", "API").replace(
        "plain_zembric", "zembric")


# 3.13's functions suggest a close parameter name too; the module's build for 3.13, the
# device's, keeps the messages it always gave, without the suggestion.
WITHOUT_SUGGESTION = by_version({(3, 13): True, (3, 14): False})


@pytest.mark.parametrize("function, plain, args, kwargs", BINDING_CASES,
                         ids=[f"{i}-{', '.join(kwargs) or len(args)}" for i, (_, _, args, kwargs) in
                              enumerate(BINDING_CASES)])
def test_binding_errors_read_as_a_plain_defs(function, plain, args, kwargs):
    expected = binding_error(plain, args, kwargs)
    if WITHOUT_SUGGESTION:
        expected = re.sub(r"\. Did you mean '\w+'\?$", "", expected)
    assert binding_error(function, args, kwargs) == expected


@pytest.mark.parametrize("function, plain", [
    (Launcher.enable, PlainLauncher.enable), (zembric.zembric, plain_zembric),
], ids=["enable", "zembric"])
def test_inspect_reads_what_it_reads_of_a_plain_def(function, plain):
    """From 3.14 on, what inspect builds a signature from; up to 3.13, the signature the
    function makes instead of its __code__."""
    names = ["__code__", "__defaults__", "__kwdefaults__", "__signature__", "__text_signature__", "__wrapped__",
             "__annotate__"]
    differs = {name for name in names if hasattr(function, name) != hasattr(plain, name)}
    assert differs == by_version({(3, 13): {"__code__", "__kwdefaults__", "__signature__"}, (3, 14): set()})
    if not SIGNATURE_OF_ITS_OWN:
        def read(code):
            return (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount, code.co_varnames,
                    code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS))

        assert read(function.__code__) == read(plain.__code__) and function.__code__ is function.__code__
        assert function.__kwdefaults__ is plain.__kwdefaults__ is None
        with pytest.raises(Exception):  # the code runs nothing
            types.FunctionType(function.__code__, {})(*range(function.__code__.co_argcount))


def test_tools_that_read_bytecode_or_source_find_none():
    """As the script writer's guide says of the differences from a plain-Python package."""
    shown = io.StringIO()
    dis.dis(App.start, file=shown)
    assert [line.split()[0] for line in shown.getvalue().splitlines()] == by_version(
        {(3, 13): [], (3, 14): ["RESUME", "LOAD_COMMON_CONSTANT", "RAISE_VARARGS"]})
    with pytest.raises(TypeError):
        inspect.getsource(App.start)
    assert not inspect.isfunction(App.start) and inspect.isroutine(App.start)
    with mock.patch.object(App, "start", autospec=True) as start:
        App("clock").start()
    assert start.mock_calls == [mock.call()]


# What a class statement stores besides the members, and the module's classes do not carry:
# the source line of the statement and the attributes its methods assign (3.13 to 3.15 alike;
# the module has no source lines to point at).
FROM_THE_SOURCE = {"__firstlineno__", "__static_attributes__"}


def test_the_classes_hold_what_the_twins_class_statements_store():
    # In a fresh interpreter: reading annotations or pickling a class adds caches to it.
    found = run_python(f"""
        import sys
        sys.path.insert(0, {TESTS!r})
        import zembric, twin
        zembric_py = twin.load()
        for path in ("_app.App", "_app.API", "_launcher.Launcher", "_launcher.API", "_util.ZembricException"):
            module, name = path.split(".")
            native = getattr(getattr(zembric, module), name)
            twin = getattr(getattr(zembric_py, module), name)
            keys = set(vars(native)), set(vars(twin)) - set({sorted(FROM_THE_SOURCE)!r})
            values = [[getattr(cls, key, None) for key in ("__annotate__", "__doc__", "__annotations__")]
                      for cls in (native, twin)]
            print(path, keys[0] == keys[1] and values[0] == values[1], keys, values)
    """).stdout
    assert all(line.split()[1] == "True" for line in found.splitlines()), found
