"""Launcher handles and the launcher catalogue (zembric._launcher), against the fake control
tool: on the native module and on its twin alike (the `zembric` fixture)."""

import collections.abc
import signal
import subprocess
import types

import pytest

from conftest import ANNOTATIONS_WHEN_MADE, DELETE, TOOL, assert_member, attribute, run_python

HANDLE = object()  # in a table of keys: a handle on the name "home"
QUERIES = [("is_current", "is-current-launcher"), ("is_enabled", "is-enabled-launcher"),
           ("is_active", "is-active-launcher")]


class TestClasses:
    def test_launcher(self, zembric):
        Launcher = zembric.Launcher
        assert Launcher.__bases__ == (object,) and type(Launcher) is type
        assert (Launcher.__module__, Launcher.__qualname__, Launcher.__doc__) == ("zembric._launcher", "Launcher", None)
        members = [name for name in vars(Launcher) if not name.startswith("__") or name == "__init__"]
        assert members == ["__init__", "logs", "start", "stop", "enable", "is_current", "is_enabled", "is_active"], \
            "tests/test_launchers.py: this list of Launcher's members, in the class's order"

    def test_api(self, zembric):
        API = zembric._launcher.API
        assert API.__bases__ == (object,) and type(API) is type
        assert (API.__module__, API.__qualname__, API.__doc__) == ("zembric._launcher", "API", None)
        members = [name for name in vars(API) if name in ("__contains__", "__getitem__") or not name.startswith("__")]
        assert members == ["keys", "__contains__", "__getitem__", "current", "switch"], \
            "tests/test_launchers.py: this list of API's members, in the class's order"
        assert not any(hasattr(API, name) for name in ("__len__", "__iter__", "get", "items", "values"))

    # The annotations of each member; those that name Launcher, as a function of the class.
    @pytest.mark.parametrize("cls, member, annotations, defaults", [
        ("Launcher", "__init__", {"name": str, "return": None}, None),
        ("Launcher", "logs", {"_onlogline": collections.abc.Callable[[str], None] | None,
                              "return": list[str] | None}, (None,)),
        ("Launcher", "start", {"return": None}, None),
        ("Launcher", "stop", {"return": None}, None),
        ("Launcher", "enable", {"start": bool, "return": None}, (False,)),
        ("Launcher", "is_current", {"return": bool}, None),
        ("Launcher", "is_enabled", {"return": bool}, None),
        ("Launcher", "is_active", {"return": bool}, None),
        ("API", "keys", {"return": list[str]}, None),
        ("API", "__contains__", {"key": str, "return": bool}, None),
        ("API", "__getitem__", lambda Launcher: {"key": str, "return": Launcher}, None),
        ("API", "current", lambda Launcher: {"return": Launcher}, None),
        ("API", "switch", lambda Launcher: {"launcher": Launcher | str, "start": bool, "return": None}, (False,)),
    ])
    def test_members(self, zembric, cls, member, annotations, defaults):
        if callable(annotations):
            annotations = annotations(zembric.Launcher)
        assert_member(getattr(zembric._launcher, cls), member, "zembric._launcher", annotations, defaults)

    def test_annotations_hold_the_objects_themselves(self, zembric):
        Launcher, API, _launcher = zembric.Launcher, zembric._launcher.API, zembric._launcher
        assert API.__getitem__.__annotations__["return"] is Launcher
        assert API.current.fget.__annotations__["return"] is Launcher
        assert type(API.switch.__annotations__["launcher"]) is types.UnionType
        assert API.switch.__annotations__["launcher"].__args__ == (Launcher, str)
        hint = Launcher.logs.__annotations__["_onlogline"]
        assert hint.__args__[0].__origin__ is _launcher.Callable is collections.abc.Callable

    def test_module_namespace(self, zembric):
        _launcher = zembric._launcher
        assert _launcher.subprocess is subprocess and _launcher.zembric is zembric.zembric
        assert {name for name in vars(_launcher) if not name.startswith("__")} == {
            "subprocess", "Callable", "zembric", "Launcher", "API", "api"}

    def test_module_namespace_is_bound_in_the_order_of_the_module_statements(self, implementation):
        """subprocess is imported before Callable. In a fresh interpreter: tests here delete and
        rebind module attributes, which moves them to the end."""
        result = run_python("""
            from zembric import _launcher
            print(*[name for name in vars(_launcher) if not name.startswith("__")])
        """, implementation=implementation)
        assert result.stdout == "subprocess Callable zembric Launcher API api\n"

    @pytest.mark.parametrize("change, launcher_now, logs_now", [
        ("_launcher.Launcher = int", "int", None), ("del _launcher.Launcher", "NameError", None),
        ("_launcher.Callable = None", None, "TypeError"), ("del _launcher.Callable", None, "NameError")])
    def test_annotations_hold_the_objects_of_import_time_or_of_their_first_read(self, implementation, change,
                                                                               launcher_now, logs_now):
        """Up to 3.13 annotations are evaluated once, when the class is made: read for the first
        time after a name changed, they still hold what the name was then. From 3.14 on they
        are evaluated at that first read: what the name is then, or the error."""
        if ANNOTATIONS_WHEN_MADE:
            launcher_now = logs_now = None
        run_python(f"""
            import collections.abc
            from zembric import _launcher
            Launcher, API = _launcher.Launcher, _launcher.API
            functions = [API.__getitem__, API.current.fget, API.switch, Launcher.logs]
            {change}

            def read(function):
                try:
                    return function.__annotations__
                except Exception as error:
                    return type(error).__name__

            launcher = {launcher_now and repr(launcher_now) if launcher_now == "NameError" else launcher_now or "Launcher"}
            getitem, current, switch, logs = map(read, functions)
            if launcher == "NameError":
                assert getitem == current == switch == "NameError", (getitem, current, switch)
            else:
                assert getitem["return"] is launcher and current["return"] is launcher
                assert switch["launcher"] == launcher | str
            if {logs_now!r}:
                assert logs == {logs_now!r}, logs
            else:
                assert logs["_onlogline"] == collections.abc.Callable[[str], None] | None
        """, implementation=implementation)

    def test_an_annotation_that_fails_to_evaluate_fails_the_import_or_its_first_read(self, implementation):
        """Up to 3.13 the import evaluates the annotations, and fails; from 3.14 on the import
        succeeds and the first read of the annotation fails."""
        result = run_python("""
            import gc, sys
            import collections.abc
            odd = collections.abc.Callable = object()   # Callable[[str], None] cannot be evaluated
            before = sys.getrefcount(odd)
            try:
                import zembric
                zembric.Launcher.logs.__annotations__
            except TypeError as error:
                print(error)
            imported = "zembric" in sys.modules and "zembric._launcher" in sys.modules
            print(imported)
            if not imported:
                gc.collect()
                assert sys.getrefcount(odd) == before
        """, implementation=implementation)
        assert result.stdout == f"'object' object is not subscriptable\n{not ANNOTATIONS_WHEN_MADE}\n"


class TestHandle:
    @pytest.mark.parametrize("name", ["home", "", 7, None])
    def test_keeps_the_very_name_object_and_runs_nothing(self, zembric, tool, name):
        assert zembric.Launcher(name).name is name and zembric.Launcher(name=name).name is name
        assert tool.calls == []

    def test_handles_are_distinct_and_unequal(self, zembric):
        assert zembric.Launcher("home") != zembric.Launcher("home")

    @pytest.mark.parametrize("method, sub", [("start", "start-launcher"), ("stop", "stop-launcher")])
    def test_start_and_stop(self, zembric, tool, method, sub):
        tool.answer(sub, out="chatter\n")
        assert getattr(zembric.Launcher("my home"), method)() is None
        assert tool.calls == [[sub, "my home"]]
        tool.answer(sub, err="no such launcher\n", status=1)
        with pytest.raises(zembric.ZembricException, match="^\nno such launcher\n$"):
            getattr(zembric.Launcher("nope"), method)()

    @pytest.mark.parametrize("args, kwargs, expected", [
        ((), {}, ["switch-launcher", "home"]),
        ((False,), {}, ["switch-launcher", "home"]),
        ((True,), {}, ["switch-launcher", "--start", "home"]),
        ((), {"start": True}, ["switch-launcher", "--start", "home"]),
        (("yes",), {}, ["switch-launcher", "--start", "home"]),
        ((2,), {}, ["switch-launcher", "--start", "home"]),
        ((0,), {}, ["switch-launcher", "home"]),
        (("",), {}, ["switch-launcher", "home"]),
        ((None,), {}, ["switch-launcher", "home"]),
    ])
    def test_enable_starts_only_for_a_true_argument(self, zembric, tool, args, kwargs, expected):
        assert zembric.Launcher("home").enable(*args, **kwargs) is None
        assert tool.calls == [expected]

    def test_enable_truth_test_errors_propagate_before_running(self, zembric, tool):
        class Undecided:
            def __bool__(self):
                raise ValueError("undecided")

        with pytest.raises(ValueError, match="undecided"):
            zembric.Launcher("home").enable(Undecided())
        assert tool.calls == []

    def test_a_refused_enable_is_the_runners_exception(self, zembric, tool):
        tool.answer("switch-launcher", out="o\n", err="e\n", status=4)
        with pytest.raises(zembric.ZembricException) as caught:
            zembric.Launcher("home").enable(True)
        assert caught.value.args == ("o\n\ne\n",)

    @pytest.mark.parametrize("call", [
        lambda h: h.logs(), lambda h: h.logs(None), lambda h: h.logs(print), lambda h: h.logs(_onlogline=print),
    ])
    def test_logs_is_not_provided(self, zembric, tool, call):
        with pytest.raises(NotImplementedError) as caught:
            call(zembric.Launcher("home"))
        assert caught.value.args == ()
        assert tool.calls == []

    def test_logs_never_calls_back(self, zembric, tool):
        seen = []
        with pytest.raises(NotImplementedError):
            zembric.Launcher("home").logs(seen.append)
        assert seen == []

    @pytest.mark.parametrize("query, sub", QUERIES)
    @pytest.mark.parametrize("status, kill, answer", [(0, None, True), (1, None, False), (2, None, False),
                                                     (0, signal.SIGKILL, False)])
    def test_state_queries_answer_from_the_exit_status(self, zembric, tool, query, sub, status, kill, answer):
        tool.answer(sub, status=status, signal=kill)
        assert getattr(zembric.Launcher("my home"), query) is answer
        assert tool.records() == [[TOOL, sub, "my home"]]

    @pytest.mark.parametrize("query, sub", QUERIES)
    def test_state_queries_leave_the_tools_output_on_our_streams(self, zembric, tool, capfd, query, sub):
        tool.answer(sub, out="to stdout\n", err="to stderr\n", status=1)
        assert getattr(zembric.Launcher("home"), query) is False
        out, err = capfd.readouterr()
        assert (out, err) == ("to stdout\n", "to stderr\n")

    @pytest.mark.parametrize("operation", [
        lambda zembric: zembric.Launcher("home").is_current, lambda zembric: zembric.Launcher("home").is_active,
        lambda zembric: zembric.Launcher("home").start(), lambda zembric: zembric.Launcher("home").enable(True),
        lambda zembric: zembric.launchers.keys(),
    ])
    def test_a_missing_tool_is_file_not_found(self, zembric, tool, missing_tool, operation):
        with pytest.raises(FileNotFoundError):
            operation(zembric)

    @pytest.mark.parametrize("query, sub", QUERIES)
    def test_queries_are_read_only(self, zembric, query, sub):
        with pytest.raises(AttributeError):
            setattr(zembric.Launcher("home"), query, True)

    def test_rebinding_the_name_points_the_handle_elsewhere(self, zembric, tool):
        launcher = zembric.Launcher("one")
        launcher.name = "two"
        launcher.start()
        assert launcher.is_active is True
        assert tool.calls == [["start-launcher", "two"], ["is-active-launcher", "two"]]

    def test_a_deleted_name_fails_before_any_run(self, zembric, tool):
        launcher = zembric.Launcher("x")
        del launcher.name
        for action in (launcher.start, launcher.enable, lambda: launcher.is_current):
            with pytest.raises(AttributeError):
                action()
        assert tool.calls == []

    @pytest.mark.parametrize("call", [lambda Launcher: Launcher(), lambda Launcher: Launcher("a").start(1),
                                      lambda Launcher: Launcher("a").enable(True, False),
                                      lambda Launcher: Launcher("a").logs(1, 2),
                                      lambda Launcher: Launcher("a").enable(begin=True)])
    def test_wrong_arguments_are_type_errors(self, zembric, tool, call):
        with pytest.raises(TypeError):
            call(zembric.Launcher)
        assert tool.calls == []


class TestCatalogue:
    @pytest.mark.parametrize("out, names", [
        ("", []),
        ("home\n", ["home"]),
        ("home\nkiosk\n", ["home", "kiosk"]),
        ("home\n\nkiosk", ["home", "", "kiosk"]),
        ("home\r\nkiosk\r\n", ["home", "kiosk"]),
        ("a\u2028b\x85c", ["a", "b", "c"]),
    ])
    def test_keys_are_the_lines_of_list_launchers(self, zembric, tool, out, names):
        tool.answer("list-launchers", out=out)
        assert zembric.launchers.keys() == names
        assert tool.calls == [["list-launchers"]]

    @pytest.mark.parametrize("out, key, listed", [
        ("home\nkiosk\n", "kiosk", True),
        ("home\nkiosk\n", "Kiosk", False),
        ("home\nkiosk\n", "kiosk ", False),
        ("a\n\nb\n", "", True),
        ("1\n", 1, False),
        ("home\n", HANDLE, False),
    ])
    def test_containment_and_subscription_match_exactly(self, zembric, tool, out, key, listed):
        if key is HANDLE:
            key = zembric.Launcher("home")
        tool.answer("list-launchers", out=out)
        assert (key in zembric.launchers) is listed
        if listed:
            launcher = zembric.launchers[key]
            assert type(launcher) is zembric.Launcher and launcher.name is key
            assert zembric.launchers[key] is not launcher
        else:
            with pytest.raises(KeyError) as caught:
                zembric.launchers[key]
            assert caught.value.args == ()
        assert all(call == ["list-launchers"] for call in tool.calls)

    @pytest.mark.parametrize("out, name", [
        ("Now running: 'home'...\n", "home"),
        ("Now running: 'home' ...\n", "home'"),
        ("Now running: 'two words'...\nmore\nlines\n", "two words"),
        ("Now running: 'home'...\r\n", "home"),
        ("x" * 18 + "\n", ""),
        ("x" * 14 + "N" + "yyyy", "N"),
        ("short\n", ""),
        ("\n", ""),
        ("Now running: 'Üñï'...\n", "Üñï"),
        ("Now running: 'ghost'...\n", "ghost"),
    ])
    def test_current_is_cut_from_the_first_status_line(self, zembric, tool, out, name):
        tool.answer("status", out=out)
        tool.answer("list-launchers", out="home\n")
        current = zembric.launchers.current
        assert type(current) is zembric.Launcher and current.name == name
        assert tool.calls == [["status"]]

    @pytest.mark.parametrize("line, name", [
        (" \tNow running'home'.\t ", "home"),          # blanks and tabs around the line
        ("Now running: '\t home \t'...", "\t home \t"),  # and around the name
    ])
    def test_current_cuts_the_status_line_as_printed_without_trimming_it(self, zembric, tool, line, name):
        tool.answer("status", out=line + "\n")
        assert zembric.launchers.current.name == name

    def test_current_without_any_status_line_is_an_index_error(self, zembric, tool):
        tool.answer("status", out="")
        with pytest.raises(IndexError, match="^list index out of range$"):
            zembric.launchers.current

    def test_current_is_read_only_and_new_each_time(self, zembric, tool):
        tool.answer("status", out="Now running: 'home'...\n")
        assert zembric.launchers.current is not zembric.launchers.current
        with pytest.raises(AttributeError):
            zembric.launchers.current = zembric.Launcher("x")

    @pytest.mark.parametrize("args, kwargs, expected", [
        (("home",), {}, ["switch-launcher", "home"]),
        (("home", True), {}, ["switch-launcher", "--start", "home"]),
        (("home",), {"start": 1}, ["switch-launcher", "--start", "home"]),
        ((), {"launcher": "home", "start": False}, ["switch-launcher", "home"]),
        (("-rf",), {}, ["switch-launcher", "-rf"]),
    ])
    def test_switch_to_a_name(self, zembric, tool, args, kwargs, expected):
        assert zembric.launchers.switch(*args, **kwargs) is None
        assert tool.calls == [expected]

    def test_switch_to_a_handle_uses_its_name_now(self, zembric, tool):
        launcher = zembric.Launcher("one")
        launcher.name = "two"
        zembric.launchers.switch(launcher, True)
        assert tool.calls == [["switch-launcher", "--start", "two"]]

    def test_switch_calls_the_handles_own_enable(self, zembric, tool):
        class Quiet(zembric.Launcher):
            def enable(self, start=False):
                self.asked = start

        launcher = Quiet("home")
        zembric.launchers.switch(launcher, "yes")
        assert launcher.asked == "yes" and tool.calls == []

    def test_switch_to_something_else_wraps_it_all_the_same(self, zembric, tool):
        with pytest.raises(TypeError):
            zembric.launchers.switch(42)  # made a handle on 42, which is no process argument
        assert tool.calls == []

    def test_switch_refused_is_the_runners_exception(self, zembric, tool):
        tool.answer("switch-launcher", err="unknown launcher\n", status=1)
        with pytest.raises(zembric.ZembricException):
            zembric.launchers.switch("nope")

    def test_the_catalogue_has_no_length_and_no_iteration_of_its_own(self, zembric, tool):
        tool.answer("list-launchers", out="home\n")
        with pytest.raises(TypeError):
            len(zembric.launchers)
        with pytest.raises(KeyError):
            list(zembric.launchers)
        assert tool.calls == [["list-launchers"]]

    def test_a_new_api_behaves_like_launchers(self, zembric, tool):
        tool.answer("list-launchers", out="home\n")
        api = zembric._launcher.API()
        assert api.keys() == ["home"] and api["home"].name == "home"
        with pytest.raises(TypeError):
            zembric._launcher.API(1)

    @pytest.mark.parametrize("operation", [
        lambda zembric: zembric.launchers.keys(),
        lambda zembric: "x" in zembric.launchers,
        lambda zembric: zembric.launchers["x"],
        lambda zembric: zembric.launchers.current,
        lambda zembric: zembric.launchers.switch("x"),
    ])
    def test_a_failing_run_fails_every_member(self, zembric, tool, operation):
        tool.answer(status=1, err="device busy\n")
        with pytest.raises(zembric.ZembricException, match="device busy"):
            operation(zembric)


class TestLateBinding:
    def test_subprocess_call_is_looked_up_at_each_query(self, zembric, tool):
        calls = []

        def call(argv, *args, **kwargs):
            calls.append((argv, args, kwargs))
            return 0

        with attribute(zembric._launcher, "subprocess", types.SimpleNamespace(call=call)):
            assert zembric.Launcher("home").is_enabled is True
        assert calls == [(["/opt/bin/zembric", "is-enabled-launcher", "home"], (), {})]
        assert tool.calls == []

    def test_the_query_returns_what_comparing_the_status_with_zero_returns(self, zembric):
        class Status:
            def __eq__(self, other):
                return "compared with %r" % (other,)

        with attribute(zembric._launcher, "subprocess", types.SimpleNamespace(call=lambda argv: Status())):
            assert zembric.Launcher("home").is_active == "compared with 0"

    def test_the_runner_and_handle_class_are_looked_up_at_each_call(self, zembric, tool):
        seen = []

        class Mine(zembric.Launcher):
            pass

        with attribute(zembric._launcher, "zembric", lambda *args: seen.append(args) or "Now running: 'home'...\n"), \
                attribute(zembric._launcher, "Launcher", Mine):
            assert type(zembric.launchers.current) is Mine
            plain = zembric.Launcher("plain")
            zembric.launchers.switch(plain)  # not a Mine, so wrapped: the new handle's name is `plain`
        assert seen == [("status",), ("switch-launcher", plain)]
        assert tool.calls == []

    @pytest.mark.parametrize("name, operation, runs", [
        ("zembric", lambda zembric: zembric.Launcher("a").start(), 0),
        ("zembric", lambda zembric: zembric.Launcher("a").enable(), 0),
        ("zembric", lambda zembric: zembric.launchers.keys(), 0),
        ("subprocess", lambda zembric: zembric.Launcher("a").is_current, 0),
        ("Launcher", lambda zembric: zembric.launchers.current, 0),
        ("Launcher", lambda zembric: zembric.launchers.switch("a"), 0),
        ("Launcher", lambda zembric: zembric.launchers["a"], 1),
    ])
    def test_a_removed_module_name_is_a_name_error(self, zembric, tool, name, operation, runs):
        tool.answer(out="a\n")
        with attribute(zembric._launcher, name, DELETE), pytest.raises(NameError) as caught:
            operation(zembric)
        assert str(caught.value) == f"name '{name}' is not defined"
        assert len(tool.calls) == runs
