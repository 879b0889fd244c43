"""Every phase of a pytest run in which a script writer's code can start the control tool: the
start is refused with NoDeviceError, and the run fails, whether the code let the error through
or caught it. Each case is a pytest run in a process of its own (runpytest_subprocess), so
that the guard of this run cannot stand in for the one of the run under test."""

from __future__ import annotations

import textwrap

import pytest

REFUSED = "zembric_testkit refused to start /opt/bin/zembric list-apps"
SESSION = "while no test was running"
# A start that got past the kit, stopped before anything runs by a plugin loaded after the
# kit (PYTEST_PLUGINS), whose audit hook therefore sees only what the kit let through.
WATCH = """
import sys

def _watch(event, args):
    if event in ("subprocess.Popen", "os.posix_spawn", "os.exec", "os.spawn", "os.system"):
        # The program and its arguments.
        if "/opt/bin/zembric" in repr(args[1:3] if event == "os.spawn" else args[:2]):
            raise RuntimeError("the kit let a start of the control tool through")

sys.addaudithook(_watch)
"""
HEADER = """\
import os, threading
import pytest, zembric
from zembric_testkit import NoDeviceError
"""
START = "zembric.apps.keys()"
CAUGHT = """\
try:
    zembric.apps.keys()
except NoDeviceError:
    pass
"""
TESTS = "def test_one():\n    pass\n\ndef test_two():\n    pass\n"
NO_FIXTURE = "in test_run.py::test_one, which does not use the fixture zembric_device"


def source(text: str, start: str) -> str:
    """text with {start} replaced by the start of the tool, indented where it stands."""
    lines = []
    for line in text.splitlines():
        if line.strip() == "{start}":
            lines.append(textwrap.indent(start, line[:len(line) - len(line.lstrip())]).rstrip("\n"))
        else:
            lines.append(line)
    return HEADER + "\n".join(lines) + "\n"


# pytest 9.2 reports a plugin that fails to import as an internal error; an earlier one lets the
# error out, and the interpreter exits with 1.
PLUGIN_IMPORT_ERROR = pytest.ExitCode.INTERNAL_ERROR if pytest.version_tuple >= (9, 2) else 1
# phase: (files, pytest's arguments, where the refusal says the start was made, pytest's exit
# status when the error is let through). A run whose code caught the error exits with 1,
# tests failed, whatever the phase.
PHASES = {
    "a rootdir conftest at import": (
        {"conftest.py": "{start}", "test_run.py": TESTS}, [], SESSION, pytest.ExitCode.USAGE_ERROR),
    "a plugin of pytest_plugins at import": (
        {"conftest.py": "pytest_plugins = ['tool_plugin']", "tool_plugin.py": "{start}", "test_run.py": TESTS},
        [], SESSION, PLUGIN_IMPORT_ERROR),
    "a plugin of -p, in pytest_configure": (
        {"tool_plugin.py": "def pytest_configure(config):\n    {start}", "test_run.py": TESTS},
        ["-p", "tool_plugin"], SESSION, pytest.ExitCode.INTERNAL_ERROR),
    "a session fixture": (
        {"conftest.py": "@pytest.fixture(scope='session', autouse=True)\ndef apps():\n    {start}",
         "test_run.py": TESTS}, [], NO_FIXTURE, pytest.ExitCode.TESTS_FAILED),
    "collection": (
        {"test_run.py": "{start}\n\n" + TESTS}, [], SESSION, pytest.ExitCode.INTERRUPTED),
    # The error leaves pytest, and the interpreter exits with 1.
    "pytest_sessionfinish": (
        {"conftest.py": "def pytest_sessionfinish(session):\n    {start}", "test_run.py": TESTS},
        [], SESSION, 1),
    "pytest_unconfigure": (
        {"conftest.py": "def pytest_unconfigure(config):\n    {start}", "test_run.py": TESTS},
        [], SESSION, 1),
    "a thread that outlives its test": (
        {"test_run.py": "released = threading.Event()\n\n"
                        "def late():\n    released.wait(60)\n    {start}\n\n"
                        "thread = threading.Thread(target=late)\n\n"
                        "def test_one():\n    thread.start()\n\n"
                        "def test_two():\n    released.set()\n    thread.join(60)\n"},
        [], "by a thread that test_run.py::test_one started and that outlived that test",
        pytest.ExitCode.TESTS_FAILED),
    "an xdist worker's test": (
        {"test_run.py": "def test_one():\n    {start}\n"}, ["-n", "2"], NO_FIXTURE,
        pytest.ExitCode.TESTS_FAILED),
    "an xdist worker's session": (
        {"conftest.py": "def pytest_sessionfinish(session):\n"
                        "    if 'PYTEST_XDIST_WORKER' in os.environ:\n        {start}",
         "test_run.py": TESTS}, ["-n", "2"], SESSION, pytest.ExitCode.TESTS_FAILED),
}


@pytest.mark.parametrize("caught", [False, True], ids=["raised", "caught"])
@pytest.mark.parametrize("phase", PHASES)
def test_a_start_in_every_phase_is_refused_and_fails_the_run(pytester, monkeypatch, phase, caught):
    files, args, where, status = PHASES[phase]
    pytester.makepyfile(tool_watch=WATCH, **{
        name.removesuffix(".py"): source(text, CAUGHT if caught else START) for name, text in files.items()})
    monkeypatch.setenv("PYTEST_PLUGINS", "tool_watch")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", *args)
    output = result.stdout.str() + result.stderr.str()

    assert f"{REFUSED} {where}" in output, output
    assert "let a start of the control tool through" not in output
    assert result.ret == (pytest.ExitCode.TESTS_FAILED if caught else status), output


# A start that fails in the child before anything runs, where it is let through: no directory
# of that name exists.
MISSING = "/nonexistent/zembric-testkit"
START_MISSING = f"import subprocess\nsubprocess.run(['/opt/bin/zembric', 'list-apps'], cwd={MISSING!r})\n"


@pytest.mark.parametrize("autoload, args, files, refused", [
    (True, ["-p", "no:zembric_testkit"], {"conftest": START_MISSING}, False),
    (False, ["-p", "zembric_testkit"], {"conftest": START_MISSING}, True),
    (False, [], {"conftest": "pytest_plugins = ['zembric_testkit.plugin']", "test_run": START_MISSING}, True),
], ids=["disabled by -p no:", "named by -p", "named in a conftest's pytest_plugins"])
def test_the_kit_guards_from_where_pytest_loads_it(pytester, monkeypatch, autoload, args, files, refused):
    if not autoload:
        monkeypatch.setenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1")
    pytester.makepyfile(**files)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", *args)
    output = result.stdout.str() + result.stderr.str()

    assert (REFUSED in output) == refused, output
    assert (f"FileNotFoundError: [Errno 2] No such file or directory: {MISSING!r}" in output) == (not refused), output
    assert result.ret != 0
