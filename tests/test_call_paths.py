"""Constructing App and Launcher binds its arguments as a class statement's class does; the
shorter way the module takes to read `run`/`call` from the module bound as `subprocess` gives
what the ordinary attribute read gives; and module-level names are found anew at every call,
whatever a caller rebinds between two calls. On the native module and on its twin alike (the
`zembric` fixture)."""

import subprocess
import sys
import types

import pytest

from conftest import DELETE, attribute

HANDLES = ["App", "Launcher"]


class TestConstruction:
    @pytest.mark.parametrize("cls", HANDLES)
    def test_arguments_bind_by_position_and_keyword_with_the_usual_errors(self, zembric, cls):
        cls = getattr(zembric, cls)
        assert cls("a").name == "a" and cls(name="b").name == "b"
        qualname = f"{cls.__name__}.__init__"
        for args, kwargs, message in [
            ((), {}, f"{qualname}() missing 1 required positional argument: 'name'"),
            (("a", "b"), {}, f"{qualname}() takes 2 positional arguments but 3 were given"),
            (("a",), {"name": "b"}, f"{qualname}() got multiple values for argument 'name'"),
            ((), {"nom": "a"}, f"{qualname}() got an unexpected keyword argument 'nom'"),
            (("a",) * 9, {}, f"{qualname}() takes 2 positional arguments but 10 were given"),
        ]:
            with pytest.raises(TypeError) as caught:
                cls(*args, **kwargs)
            assert str(caught.value) == message

    @pytest.mark.parametrize("cls", HANDLES)
    def test_a_rebound_init_is_called_and_must_return_none(self, zembric, cls):
        cls = getattr(zembric, cls)
        seen = []
        with attribute(cls, "__init__", lambda self, *args, **kwargs: seen.append((type(self), args, kwargs))):
            handle = cls(1, 2, x=3)
            assert type(handle) is cls and not hasattr(handle, "name")
        assert seen == [(cls, (1, 2), {"x": 3})]
        assert cls("back").name == "back"
        with attribute(cls, "__init__", lambda self, name: 42), pytest.raises(TypeError) as caught:
            cls("a")
        assert str(caught.value) == "__init__() should return None, not 'int'"

    @pytest.mark.parametrize("cls", HANDLES)
    def test_subclasses_with_and_without_their_own_init_and_new(self, zembric, cls):
        cls = getattr(zembric, cls)
        class Plain(cls):
            pass

        class Own(cls):
            def __init__(self, name, extra):
                super().__init__(name.upper())
                self.extra = extra

        class New(cls):
            def __new__(klass, name):
                made = super().__new__(klass)
                made.made_by = "new"
                return made

        assert type(Plain("a")) is Plain and Plain("a").name == "a"
        own = Own("a", 1)
        assert (own.name, own.extra) == ("A", 1)
        new = New("a")
        assert (new.made_by, new.name) == ("new", "a")
        assert cls("a").name == "a"


class Runner:
    def __init__(self, text):
        self.text, self.calls = text, []

    def __call__(self, *args):
        self.calls.append(args)
        return self.text


class TestModuleNames:
    def test_a_name_rebound_in_one_module_leaves_the_same_name_of_another(self, zembric):
        apps_runner, launchers_runner = Runner("a\n"), Runner("l\n")
        with attribute(zembric._app, "zembric", apps_runner), \
                attribute(zembric._launcher, "zembric", launchers_runner):
            for _ in range(3):
                assert zembric.apps.keys() == ["a"]
                assert zembric.launchers.keys() == ["l"]
        assert apps_runner.calls == [("list-apps",)] * 3
        assert launchers_runner.calls == [("list-launchers",)] * 3

    @pytest.mark.parametrize("rebind", [
        pytest.param(lambda ns, value: ns.__setitem__("zembric", value), id="namespace-item"),
        pytest.param(lambda ns, value: ns.update(zembric=value), id="namespace-update"),
        pytest.param(lambda ns, value: (ns.pop("zembric"), ns.setdefault("zembric", value)), id="pop-then-add"),
    ])
    def test_every_way_of_changing_the_namespace_is_seen_by_the_next_call(self, zembric, rebind):
        original = zembric._app.zembric
        first, second = Runner("1\n"), Runner("2\n")
        try:
            rebind(vars(zembric._app), first)
            assert zembric.apps.keys() == ["1"]
            assert zembric.apps.keys() == ["1"]
            rebind(vars(zembric._app), second)
            assert zembric.apps.keys() == ["2"]
        finally:
            zembric._app.zembric = original

    def test_after_removal_the_builtins_answer_and_then_the_module_again(self, zembric, monkeypatch):
        import builtins

        runner = Runner("from builtins\n")
        monkeypatch.setattr(builtins, "zembric", runner, raising=False)
        module_runner = Runner("from the module\n")
        with attribute(zembric._app, "zembric", module_runner):
            assert zembric.apps.keys() == ["from the module"]
            with attribute(zembric._app, "zembric", DELETE):
                assert zembric.apps.keys() == ["from builtins"]
            assert zembric.apps.keys() == ["from the module"]


class TestSubprocessModule:
    def result(self, stdout):
        return subprocess.CompletedProcess([], 0, stdout, "")

    def test_a_plain_module_gives_its_run_and_call_as_rebound(self, zembric):
        module = types.ModuleType("stand_in")
        module.run = lambda argv, **kwargs: self.result("first\n")
        module.call = lambda argv: 0
        with attribute(zembric._util, "subprocess", module), attribute(zembric._launcher, "subprocess", module):
            assert zembric.zembric("x") == "first\n"
            assert zembric.Launcher("a").is_current is True
            module.run = lambda argv, **kwargs: self.result("second\n")
            module.call = lambda argv: 1
            assert zembric.zembric("x") == "second\n"
            assert zembric.Launcher("a").is_current is False

    def test_a_module_without_the_name_falls_back_to_its_getattr_then_attribute_error(self, zembric):
        module = types.ModuleType("stand_in")
        module.__getattr__ = lambda name: (lambda argv, **kwargs: self.result(f"via {name}\n"))
        with attribute(zembric._util, "subprocess", module):
            assert zembric.zembric("x") == "via run\n"
        with attribute(zembric._util, "subprocess", types.ModuleType("empty")), pytest.raises(AttributeError) as caught:
            zembric.zembric("x")
        assert str(caught.value) == "module 'empty' has no attribute 'run'"

    def test_a_module_subclass_keeps_its_own_attribute_rules(self, zembric):
        class Module(types.ModuleType):
            @property
            def run(self):
                return lambda argv, **kwargs: subprocess.CompletedProcess([], 0, "property\n", "")

        module = Module("stand_in")
        vars(module)["run"] = None  # shadowed by the data descriptor on the class
        with attribute(zembric._util, "subprocess", module):
            assert zembric.zembric("x") == "property\n"


def test_the_real_subprocess_module_is_the_default(zembric, tool):
    assert zembric._util.subprocess is sys.modules["subprocess"] is zembric._launcher.subprocess
    tool.answer("list-apps", out="a\n")
    assert zembric.apps.keys() == ["a"]
