"""Shared by the test kit's own tests, which run against the installed zembric and kit.

A process-wide audit hook watches every start of a program: none may be the real control
tool, whatever a test does. (An argument vector holding a NUL byte is refused by subprocess
before anything starts, which is how the kit's seam check probes; those are left out.)
"""

from __future__ import annotations

import os
import sys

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
