"""The tool runner zembric._util.zembric and ZembricException, against the fake control tool:
on the native module and on its twin alike (the `zembric` fixture)."""

import pathlib
import signal
import types

import pytest

from conftest import DELETE, TOOL, attribute

# What a class statement stores besides what the class defines (3.13 on): the twin's classes
# have them, the module's do not, and neither defines anything by them.
FROM_THE_SOURCE = {"__firstlineno__", "__static_attributes__"}


class TestArguments:
    @pytest.mark.parametrize("args", [
        (),
        ("list-apps",),
        ("start-app", "two words"),
        ("start-app", "it's \"quoted\""),
        ("start-app", "$(reboot); `id` | & > *"),
        ("start-app", "line\nbreak"),
        ("start-app", "--help"),
        ("-x", "--start", "-"),
        ("start-app", ""),
        ("start-app", "Ünïcødé ✓"),
        ("a", "b", "c", "d", "e", "f"),
    ])
    def test_each_argument_reaches_the_tool_unchanged(self, zembric, tool, args):
        zembric.zembric(*args)
        assert tool.records() == [[TOOL, *args]]

    def test_bytes_and_path_like_arguments_pass_through(self, zembric, tool):
        zembric.zembric(b"start-app", pathlib.PurePosixPath("some/app"))
        assert tool.calls == [["start-app", "some/app"]]

    @pytest.mark.parametrize("bad", [42, None, 1.5, ["x"]])
    def test_an_argument_subprocess_rejects_is_its_type_error(self, zembric, tool, bad):
        with pytest.raises(TypeError):
            zembric.zembric("start-app", bad)
        assert tool.calls == []

    def test_keyword_arguments_are_refused_before_running(self, zembric, tool):
        with pytest.raises(TypeError, match=r"^zembric\(\) got an unexpected keyword argument 'name'$"):
            zembric.zembric("start-app", name="x")
        assert tool.calls == []


class TestSuccess:
    @pytest.mark.parametrize("out, returned", [
        ("", ""),
        ("one\n", "one\n"),
        ("a\nb\n\nc", "a\nb\n\nc"),
        ("crlf\r\nlines\r\n", "crlf\nlines\n"),
        ("old\rmac\r", "old\nmac\n"),
        ("tab\tand\x0bvt\x0cff\u2028ls", "tab\tand\x0bvt\x0cff\u2028ls"),
        ("Grüße 😀\n", "Grüße 😀\n"),
    ])
    def test_returns_standard_output_as_text(self, zembric, tool, out, returned):
        tool.answer(out=out.encode(), err=b"warning on stderr\n")
        assert zembric.zembric("list-apps") == returned

    def test_undecodable_output_is_the_interpreters_decode_error(self, zembric, tool):
        tool.answer(out=b"bad \xff\xfe byte\n")
        with pytest.raises(UnicodeDecodeError):
            zembric.zembric("list-apps")


class TestFailure:
    @pytest.mark.parametrize("out, err, message", [
        ("", "", "\n"),
        ("out", "err", "out\nerr"),
        ("out\n", "err\n", "out\n\nerr\n"),
        ("", "no such app: x\n", "\nno such app: x\n"),
        ("partial\r\n", "", "partial\n\n"),
    ])
    def test_nonzero_status_raises_with_both_outputs(self, zembric, tool, out, err, message):
        tool.answer(out=out, err=err, status=3)
        with pytest.raises(zembric.ZembricException) as caught:
            zembric.zembric("start-app", "x")
        assert caught.value.args == (message,)
        assert str(caught.value) == message
        assert type(caught.value) is zembric.ZembricException

    @pytest.mark.parametrize("status", [1, 2, 127, 255])
    def test_every_nonzero_status_fails(self, zembric, tool, status):
        tool.answer(status=status)
        with pytest.raises(zembric.ZembricException):
            zembric.zembric("x")

    def test_a_tool_ended_by_a_signal_fails(self, zembric, tool):
        tool.answer(out="half", signal=signal.SIGTERM)
        with pytest.raises(zembric.ZembricException, match="^half\n$"):
            zembric.zembric("x")

    def test_a_missing_tool_is_file_not_found(self, zembric, tool, missing_tool):
        with pytest.raises(FileNotFoundError):
            zembric.zembric("list-apps")

    def test_raised_inside_a_handler_chains_implicitly(self, zembric, tool):
        tool.answer(status=1)
        with pytest.raises(zembric.ZembricException) as caught:
            try:
                raise LookupError("first")
            except LookupError:
                zembric.zembric("x")
        assert isinstance(caught.value.__context__, LookupError)
        assert caught.value.__cause__ is None


class StubRun:
    """Stands in for subprocess.run and remembers how it was called."""

    def __init__(self, returncode=0, stdout="out", stderr="err"):
        self.result = types.SimpleNamespace(returncode=returncode, stdout=stdout, stderr=stderr)
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, dict(kwargs)))
        kwargs["text"] = "mutated by the callee"
        return self.result


class TestLateBinding:
    def stub(self, **result):
        run = StubRun(**result)
        return run, types.SimpleNamespace(run=run)

    def test_runs_subprocess_run_as_bound_in_the_module_at_call_time(self, zembric):
        run, module = self.stub()
        with attribute(zembric._util, "subprocess", module):
            assert zembric.zembric("a", "b") is run.result.stdout
            zembric.zembric()
        assert run.calls == [
            ((["/opt/bin/zembric", "a", "b"],), {"capture_output": True, "text": True, "check": False}),
            ((["/opt/bin/zembric"],), {"capture_output": True, "text": True, "check": False}),
        ]

    def test_returncode_is_judged_by_its_truth_value(self, zembric):
        class Status:
            def __init__(self, truth):
                self.truth = truth

            def __bool__(self):
                return self.truth

        for truth, fails in [(False, False), (True, True)]:
            run, module = self.stub(returncode=Status(truth))
            with attribute(zembric._util, "subprocess", module):
                if fails:
                    with pytest.raises(zembric.ZembricException):
                        zembric.zembric("x")
                else:
                    assert zembric.zembric("x") == "out"
        run, module = self.stub(returncode=-9)
        with attribute(zembric._util, "subprocess", module), pytest.raises(zembric.ZembricException):
            zembric.zembric("x")

    def test_outputs_are_formatted_into_the_message(self, zembric):
        run, module = self.stub(returncode=1, stdout=None, stderr=b"raw")
        with attribute(zembric._util, "subprocess", module), pytest.raises(zembric.ZembricException) as caught:
            zembric.zembric("x")
        assert caught.value.args == ("None\nb'raw'",)

    def test_missing_subprocess_is_a_name_error(self, zembric, tool):
        with attribute(zembric._util, "subprocess", DELETE), pytest.raises(NameError) as caught:
            zembric.zembric("x")
        assert str(caught.value) == "name 'subprocess' is not defined"
        assert caught.value.name == "subprocess"
        assert tool.calls == []

    def test_exception_class_is_looked_up_when_a_run_fails(self, zembric, tool):
        class Other(Exception):
            pass

        tool.answer(status=1, out="o", err="e")
        with attribute(zembric._util, "ZembricException", Other), pytest.raises(Other, match="^o\ne$"):
            zembric.zembric("x")
        with attribute(zembric._util, "ZembricException", DELETE):
            with pytest.raises(NameError, match="^name 'ZembricException' is not defined$"):
                zembric.zembric("x")
            tool.answer(status=0, out="fine")
            assert zembric.zembric("x") == "fine"  # needed only on failure

    def test_a_builtin_of_the_same_name_stands_in(self, zembric, tool, monkeypatch):
        import builtins
        run, module = self.stub()
        monkeypatch.setattr(builtins, "subprocess", module, raising=False)
        with attribute(zembric._util, "subprocess", DELETE):
            assert zembric.zembric("x") == "out"
        assert len(run.calls) == 1


class TestObjects:
    def test_the_runner(self, zembric):
        runner = zembric.zembric
        assert runner is zembric._util.zembric
        assert (runner.__name__, runner.__qualname__, runner.__module__) == ("zembric", "zembric", "zembric._util")
        assert runner.__annotations__ == {"args": str, "return": str}
        assert list(runner.__annotations__) == ["args", "return"]
        assert runner.__defaults__ is None
        assert runner.__doc__ is None

    def test_the_exception_class(self, zembric):
        cls = zembric.ZembricException
        assert cls is zembric._util.ZembricException
        assert cls.__bases__ == (Exception,)
        assert type(cls) is type
        assert (cls.__module__, cls.__qualname__) == ("zembric._util", "ZembricException")
        assert cls.__doc__ is None
        own = set(vars(cls)) - {"__module__", "__qualname__", "__doc__", "__weakref__", "__dict__"} - FROM_THE_SOURCE
        assert own == set()
        assert cls("m").args == ("m",)
        assert cls().args == ()

    def test_the_module_namespace(self, zembric):
        import subprocess
        assert zembric._util.subprocess is subprocess
        public = {name for name in vars(zembric._util) if not name.startswith("__")}
        assert public == {"subprocess", "ZembricException", "zembric"}
        assert zembric._util.__doc__ is None
