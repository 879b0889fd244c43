"""App handles and the app catalogue (zembric._app), against the fake control tool: on the
native module and on its twin alike (the `zembric` fixture)."""

import types

import pytest

from conftest import ANNOTATIONS_WHEN_MADE, DELETE, assert_member, attribute, run_python

COMMANDS = [("start", "start-app"), ("stop", "stop-app"), ("pause", "pause-app"), ("resume", "resume-app")]
HANDLE = object()  # in a table of keys: a handle on the name "clock"
QUERIES = [("is_running", "running", "list-running-apps"), ("is_paused", "paused", "list-paused-apps")]

# Tool output -> the names it lists: every line boundary str.splitlines knows ends a line.
LINE_LISTS = [
    ("", []),
    ("\n", [""]),
    ("clock", ["clock"]),
    ("clock\n", ["clock"]),
    ("clock\nweather\n", ["clock", "weather"]),
    ("clock\n\nweather", ["clock", "", "weather"]),
    ("clock\r\nweather\r\n", ["clock", "weather"]),
    ("clock\rweather\r", ["clock", "weather"]),
    ("a\x0bb\x0cc\x1cd\x1de\x1ef\x85g\u2028h\u2029i", list("abcdefghi")),
    (" padded \n\tTab\n", [" padded ", "\tTab"]),
    ("Müsli-App ☕\n", ["Müsli-App ☕"]),
]


class TestClasses:
    def test_app(self, zembric):
        App = zembric.App
        assert App.__bases__ == (object,) and type(App) is type
        assert (App.__module__, App.__qualname__, App.__doc__) == ("zembric._app", "App", None)
        members = [name for name in vars(App) if not name.startswith("__") or name == "__init__"]
        assert members == ["__init__", "is_running", "is_paused", "start", "stop", "pause", "resume"], \
            "tests/test_apps.py: this list of App's members, in the class's order"

    def test_api(self, zembric):
        API = zembric._app.API
        assert API.__bases__ == (object,) and type(API) is type
        assert (API.__module__, API.__qualname__, API.__doc__) == ("zembric._app", "API", None)
        members = [name for name in vars(API) if name in ("__contains__", "__getitem__") or not name.startswith("__")]
        assert members == ["keys", "__contains__", "__getitem__", "running", "paused"], \
            "tests/test_apps.py: this list of API's members, in the class's order"
        assert not hasattr(API, "__len__") and not hasattr(API, "__iter__")
        assert not any(hasattr(API, name) for name in ("get", "items", "values"))

    # The annotations of each member; those that name App, as a function of the class.
    @pytest.mark.parametrize("cls, member, annotations", [
        ("App", "__init__", {"name": str, "return": None}),
        ("App", "is_running", {"return": bool}),
        ("App", "is_paused", {"return": bool}),
        ("App", "start", {"return": None}),
        ("App", "stop", {"return": None}),
        ("App", "pause", {"return": None}),
        ("App", "resume", {"return": None}),
        ("API", "keys", {"return": list[str]}),
        ("API", "__contains__", {"key": str, "return": bool}),
        ("API", "__getitem__", lambda App: {"key": str, "return": App}),
        ("API", "running", lambda App: {"return": dict[str, App]}),
        ("API", "paused", lambda App: {"return": dict[str, App]}),
    ])
    def test_members(self, zembric, cls, member, annotations):
        if callable(annotations):
            annotations = annotations(zembric.App)
        assert_member(getattr(zembric._app, cls), member, "zembric._app", annotations)

    def test_annotations_naming_app_hold_the_class_itself(self, zembric):
        App, API = zembric.App, zembric._app.API
        assert API.__getitem__.__annotations__["return"] is App
        alias = API.running.fget.__annotations__["return"]
        assert isinstance(alias, types.GenericAlias) and alias.__origin__ is dict
        assert alias.__args__[0] is str and alias.__args__[1] is App

    def test_module_namespace(self, zembric):
        _app = zembric._app
        assert _app.zembric is zembric.zembric and type(_app.api) is _app.API
        assert {name for name in vars(_app) if not name.startswith("__")} == {"zembric", "App", "API", "api"}

    @pytest.mark.parametrize("change, now", [("_app.App = int", "int"), ("del _app.App", None)])
    def test_annotations_name_the_app_class_of_import_time_or_of_their_first_read(self, implementation, change,
                                                                                 now):
        """Up to 3.13 annotations are evaluated once, when the class is made: read for the first
        time after App changed, they still name the class that App was then. From 3.14 on
        they are evaluated at that first read: what App is then, or NameError."""
        if ANNOTATIONS_WHEN_MADE:
            expected = "App"
        else:
            expected = now or "NameError"
        run_python(f"""
            from zembric import _app
            App, API = _app.App, _app.API
            {change}
            expected = {expected}
            functions = [API.__getitem__, API.running.fget, API.paused.fget]
            if expected is NameError:
                for function in functions:
                    try:
                        function.__annotations__
                    except NameError as error:
                        assert error.name == "App", error
                    else:
                        raise AssertionError(function)
            else:
                assert API.__getitem__.__annotations__ == {{"key": str, "return": expected}}
                for listing in (API.running, API.paused):
                    assert listing.fget.__annotations__ == {{"return": dict[str, expected]}}
        """, implementation=implementation)


class TestHandle:
    @pytest.mark.parametrize("name", ["clock", "", " two words ", 42, None, ("odd",)])
    def test_keeps_the_very_name_object_and_runs_nothing(self, zembric, tool, name):
        assert zembric.App(name).name is name
        assert zembric.App(name=name).name is name
        assert tool.calls == []

    def test_handles_are_distinct_and_unequal(self, zembric):
        first, second = zembric.App("clock"), zembric.App("clock")
        assert first is not second and first != second
        assert first == first

    @pytest.mark.parametrize("call", [lambda App: App(), lambda App: App("a", "b"), lambda App: App(title="a")])
    def test_wrong_arguments_are_type_errors(self, zembric, call):
        with pytest.raises(TypeError):
            call(zembric.App)

    @pytest.mark.parametrize("method, sub", COMMANDS)
    def test_commands_pass_the_name_as_one_argument_and_drop_the_output(self, zembric, tool, method, sub):
        tool.answer(sub, out="done, and some chatter\n", err="note\n")
        assert getattr(zembric.App("the app; rm -rf /"), method)() is None
        assert tool.calls == [[sub, "the app; rm -rf /"]]

    @pytest.mark.parametrize("method, sub", COMMANDS)
    def test_a_refused_command_is_the_runners_exception(self, zembric, tool, method, sub):
        tool.answer(sub, out="", err=f"cannot {method}: nope\n", status=1)
        with pytest.raises(zembric.ZembricException) as caught:
            getattr(zembric.App("nope"), method)()
        assert caught.value.args == (f"\ncannot {method}: nope\n",)

    @pytest.mark.parametrize("method, sub", COMMANDS)
    def test_commands_take_no_arguments(self, zembric, tool, method, sub):
        with pytest.raises(TypeError):
            getattr(zembric.App("x"), method)("extra")
        assert tool.calls == []

    @pytest.mark.parametrize("query, listing, sub", QUERIES)
    @pytest.mark.parametrize("out, name, answer", [
        ("clock\nweather\n", "weather", True),
        ("clock\nweather\n", "Weather", False),
        ("clock \nweather\n", "clock", False),
        ("clock\n", "clock ", False),
        ("", "clock", False),
        ("clock\r\nweather\r\n", "clock", True),
        ("a\n\nb", "", True),
        ("1\n2\n", 1, False),
    ])
    def test_queries_match_a_whole_line_exactly(self, zembric, tool, query, listing, sub, out, name, answer):
        tool.answer(sub, out=out)
        assert getattr(zembric.App(name), query) is answer
        assert tool.calls == [[sub]]

    def test_rebinding_the_name_points_the_handle_elsewhere(self, zembric, tool):
        tool.answer("list-running-apps", out="second\n")
        app = zembric.App("first")
        assert app.is_running is False
        app.name = "second"
        assert app.is_running is True
        app.stop()
        assert tool.calls == [["list-running-apps"], ["list-running-apps"], ["stop-app", "second"]]

    def test_a_deleted_name_fails_before_any_run(self, zembric, tool):
        app = zembric.App("x")
        del app.name
        for action in (lambda: app.is_running, lambda: app.is_paused, app.start, app.resume):
            with pytest.raises(AttributeError):
                action()
        assert tool.calls == []

    @pytest.mark.parametrize("query", ["is_running", "is_paused"])
    def test_queries_are_read_only(self, zembric, query):
        app = zembric.App("x")
        with pytest.raises(AttributeError):
            setattr(app, query, True)
        with pytest.raises(AttributeError):
            delattr(app, query)

    @pytest.mark.parametrize("query, listing, sub", QUERIES)
    def test_a_failing_listing_fails_the_query(self, zembric, tool, query, listing, sub):
        tool.answer(sub, status=2)
        with pytest.raises(zembric.ZembricException):
            getattr(zembric.App("x"), query)


class TestCatalogue:
    @pytest.mark.parametrize("out, names", LINE_LISTS)
    def test_keys_are_the_lines_of_list_apps(self, zembric, tool, out, names):
        tool.answer("list-apps", out=out)
        assert zembric.apps.keys() == names
        assert tool.calls == [["list-apps"]]

    def test_every_answer_is_new(self, zembric, tool):
        tool.answer("list-apps", out="a\n")
        tool.answer("list-running-apps", out="a\n")
        assert zembric.apps.keys() is not zembric.apps.keys()
        assert zembric.apps["a"] is not zembric.apps["a"]
        assert zembric.apps.running is not zembric.apps.running
        assert len(tool.calls) == 6

    @pytest.mark.parametrize("out, key, listed", [
        ("clock\nweather\n", "clock", True),
        ("clock\nweather\n", "CLOCK", False),
        ("clock\nweather\n", " clock", False),
        (" clock\n", "clock", False),
        ("a\n\nb\n", "", True),
        ("a\nb\n", "", False),
        ("1\n2\n", 1, False),
        ("clock\n", HANDLE, False),
    ])
    def test_containment_and_subscription_match_exactly(self, zembric, tool, out, key, listed):
        if key is HANDLE:
            key = zembric.App("clock")
        tool.answer("list-apps", out=out)
        assert (key in zembric.apps) is listed
        if listed:
            app = zembric.apps[key]
            assert type(app) is zembric.App and app.name is key
        else:
            with pytest.raises(KeyError) as caught:
                zembric.apps[key]
            assert caught.value.args == ()
        assert tool.calls == [["list-apps"], ["list-apps"]]

    @pytest.mark.parametrize("listing, sub", [("running", "list-running-apps"), ("paused", "list-paused-apps")])
    @pytest.mark.parametrize("out, names", LINE_LISTS)
    def test_running_and_paused_map_each_line_to_a_new_handle(self, zembric, tool, listing, sub, out, names):
        tool.answer(sub, out=out)
        apps = getattr(zembric.apps, listing)
        assert type(apps) is dict and list(apps) == list(dict.fromkeys(names))
        assert all(type(app) is zembric.App and app.name == name for name, app in apps.items())
        assert tool.calls == [[sub]]

    def test_a_name_listed_twice_keeps_its_first_place_and_its_last_handle(self, zembric, tool):
        tool.answer("list-running-apps", out="clock\nweather\nclock\n")
        apps = zembric.apps.running
        assert list(apps) == ["clock", "weather"]
        first_key = next(iter(apps))
        assert apps["clock"].name == "clock" and apps["clock"].name is not first_key

    def test_the_catalogue_has_no_length_and_no_iteration_of_its_own(self, zembric, tool):
        tool.answer("list-apps", out="0\n1\n")
        with pytest.raises(TypeError):
            len(zembric.apps)
        with pytest.raises(KeyError):
            for _ in zembric.apps:  # asks for apps[0], which is not listed
                pass
        assert tool.calls == [["list-apps"]]

    def test_a_new_api_behaves_like_apps(self, zembric, tool):
        tool.answer("list-apps", out="clock\n")
        api = zembric._app.API()
        assert api.keys() == ["clock"] and "clock" in api and api["clock"].name == "clock"
        with pytest.raises(TypeError):
            zembric._app.API("extra")

    @pytest.mark.parametrize("operation", [
        lambda zembric: zembric.apps.keys(),
        lambda zembric: "x" in zembric.apps,
        lambda zembric: zembric.apps["x"],
        lambda zembric: zembric.apps.running,
        lambda zembric: zembric.apps.paused,
    ])
    def test_a_failing_run_fails_every_member(self, zembric, tool, operation):
        tool.answer(status=1, err="device busy\n")
        with pytest.raises(zembric.ZembricException, match="device busy"):
            operation(zembric)

    def test_members_can_be_called_with_keywords(self, zembric, tool):
        tool.answer("list-apps", out="clock\n")
        assert zembric._app.API.__contains__(zembric.apps, key="clock") is True
        assert zembric._app.API.__getitem__(zembric.apps, key="clock").name == "clock"

    def test_a_subclass_keys_and_contains_are_honoured(self, zembric, tool):
        class Only(zembric._app.API):
            def keys(self):
                return ["mine"]

        class Everything(zembric._app.API):
            def __contains__(self, key):
                return True

        assert "mine" in Only() and Only()["mine"].name == "mine"
        assert Everything()["anything"].name == "anything"
        assert tool.calls == []

    @pytest.mark.parametrize("listing", ["running", "paused"])
    def test_running_and_paused_are_read_only(self, zembric, listing):
        with pytest.raises(AttributeError):
            setattr(zembric.apps, listing, {})


class Recorder:
    """A runner stand-in that records its arguments and answers with fixed text."""

    def __init__(self, text=""):
        self.text, self.calls = text, []

    def __call__(self, *args):
        self.calls.append(args)
        return self.text


class TestLateBinding:
    def test_the_runner_is_looked_up_at_each_call(self, zembric, tool):
        runner = Recorder("x\ny\n")
        with attribute(zembric._app, "zembric", runner):
            assert zembric.apps.keys() == ["x", "y"]
            zembric.App("x").pause()
            assert list(zembric.apps.paused) == ["x", "y"]
        assert runner.calls == [("list-apps",), ("pause-app", "x"), ("list-paused-apps",)]
        assert tool.calls == []

    def test_the_output_of_a_runner_stand_in_is_split_by_its_own_splitlines(self, zembric):
        with attribute(zembric._app, "zembric", Recorder(b"bytes\nalso\n")):
            assert zembric.apps.keys() == [b"bytes", b"also"]

    def test_the_handle_class_is_looked_up_at_each_call(self, zembric, tool):
        class Mine(zembric.App):
            pass

        tool.answer("list-apps", out="a\n")
        tool.answer("list-running-apps", out="a\n")
        with attribute(zembric._app, "App", Mine):
            assert type(zembric.apps["a"]) is Mine
            assert type(zembric.apps.running["a"]) is Mine

    def test_the_catalogue_is_looked_up_at_each_query(self, zembric, tool):
        with attribute(zembric._app, "api", types.SimpleNamespace(running={"x": None}, paused={})):
            assert zembric.App("x").is_running is True and zembric.App("x").is_paused is False
        assert tool.calls == []

    @pytest.mark.parametrize("listing, sub", [("running", "list-running-apps"), ("paused", "list-paused-apps")])
    def test_running_and_paused_look_up_app_per_line_so_no_line_needs_none(self, zembric, tool, listing, sub):
        tool.answer(sub, out="")
        with attribute(zembric._app, "App", DELETE):
            assert getattr(zembric.apps, listing) == {}
        assert tool.calls == [[sub]]

    @pytest.mark.parametrize("name, operation, runs", [
        ("zembric", lambda zembric: zembric.apps.keys(), 0),
        ("zembric", lambda zembric: zembric.App("a").start(), 0),
        ("zembric", lambda zembric: zembric.apps.running, 0),
        ("App", lambda zembric: zembric.apps["a"], 1),
        ("App", lambda zembric: zembric.apps.paused, 1),
        ("api", lambda zembric: zembric.App("a").is_running, 0),
    ])
    def test_a_removed_module_name_is_a_name_error(self, zembric, tool, name, operation, runs):
        tool.answer(out="a\n")
        with attribute(zembric._app, name, DELETE), pytest.raises(NameError) as caught:
            operation(zembric)
        assert str(caught.value) == f"name '{name}' is not defined"
        assert len(tool.calls) == runs
