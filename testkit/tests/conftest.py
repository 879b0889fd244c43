"""Shared by the test kit's own tests, which run against the installed zembric and kit.

A process-wide audit hook watches every start of a program: none may be the real control
tool, whatever a test does. It comes after the kit's own hook, which the plugin adds first:
a start that the kit refuses never reaches it. Starts that fail before anything runs are left
out: an argument vector holding a NUL byte, which subprocess refuses (how the kit's seam check
probes), and a working directory that does not exist, which the child cannot enter (how the
tests of the kit's opt-outs let a start through).
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest
from zembric_testkit import TOOL

pytest_plugins = ["pytester"]

DEMO_APPS = {"clock": "running", "weather": "stopped", "music player": "paused",
             "notes": "stopped", "photo frame": "stopped"}
DEMO_LAUNCHERS = {"home": {"current", "enabled", "active"}, "classic": set(), "kiosk mode": set()}

_started_as_tool: list[tuple[str, object]] = []


def _is_tool(program: object) -> bool:
    try:
        return os.path.normpath(os.fsdecode(program)) == TOOL  # type: ignore[arg-type]
    except TypeError:
        return False


def _watch(event: str, args: tuple) -> None:
    if event == "subprocess.Popen":
        program, argv = args[0], args[1]
        if args[2] is not None and not os.path.isdir(args[2]):
            return
    elif event in ("os.exec", "os.posix_spawn"):
        program, argv = args[0], args[1]
    elif event == "os.spawn":
        program, argv = args[1], args[2]
    elif event == "os.system":
        if TOOL.encode() in os.fsencode(args[0]):
            _started_as_tool.append((event, args[0]))
        return
    else:
        return
    words = [argv] if isinstance(argv, (str, bytes)) else list(argv)
    if any("\0" in os.fsdecode(word) for word in words if isinstance(word, (str, bytes))):
        return
    if _is_tool(program):
        _started_as_tool.append((event, words))


sys.addaudithook(_watch)


@pytest.fixture(autouse=True)
def never_the_real_tool():
    _started_as_tool.clear()
    yield
    assert _started_as_tool == [], f"started as the real control tool: {_started_as_tool}"


MODULES = ("zembric._util", "zembric._launcher")


def assert_untouched():
    """zembric's modules hold the interpreter's own subprocess module, as before any device."""
    for name in MODULES:
        assert sys.modules[name].subprocess is subprocess, name


INNER_HEADER = """\
import os, subprocess, threading
import pytest, zembric
from zembric_testkit import TOOL, Device, NoDeviceError
"""


def run_inner(pytester, source, *args, plugins=()):
    """Runs the tests of `source` (after INNER_HEADER) in a pytest run of their own, in this
    process. For each test, by the name after its file's: "passed", or "failed" or "error"
    (its setup or teardown) with the text of the failure."""
    pytester.makepyfile(test_inner=INNER_HEADER + textwrap.dedent(source))
    recorded = pytester.inline_run("-p", "no:cacheprovider", *args, plugins=list(plugins))
    outcomes = {}
    for report in recorded.getreports("pytest_runtest_logreport"):
        name = report.nodeid.split("::", 1)[1]
        if report.failed and outcomes.get(name, ("passed",))[0] == "passed":
            outcomes[name] = ("failed" if report.when == "call" else "error", str(report.longrepr))
        outcomes.setdefault(name, ("passed", ""))
    return outcomes
