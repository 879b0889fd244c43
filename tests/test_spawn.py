"""How the control tool is started, and what the caller sees when it cannot be.

The package starts the tool through `subprocess` alone (`run` for the runner, `call` for the
launcher state queries), so the interpreter picks the way: `posix_spawn` where it can (the
tool's absolute path, no working directory, descriptors closed by POSIX_SPAWN_CLOSEFROM: CPython
3.13 on glibc 2.34 and later, as on the device), else its own fork and exec. Whichever it
takes, a tool that cannot be started is the interpreter's own OSError, passed on unchanged.

On the booted device (tools/device, ZEMBRIC_EMULATED=qemu-system-arm) an ARM kernel serves
the spawn as on the device; that is where these tests matter. Under qemu-user
(ZEMBRIC_EMULATED=qemu-arm or qemu-aarch64) this machine's kernel does, and a failed exec
inside posix_spawn cannot be reported there (the child exits with status 127 instead: CPython
issue 131398).
"""

from __future__ import annotations

import errno
import gc
import os
import shutil
import subprocess
import sys

import pytest

import zembric
from zembric import Launcher

from conftest import TOOL, USER_MODE_EMULATION
from stubbed import fresh

EMULATOR = os.environ.get("ZEMBRIC_EMULATED", "")


def interpreter_spawns() -> bool:
    """Whether subprocess starts a program as the package asks it to by posix_spawn."""
    return bool(subprocess._USE_POSIX_SPAWN and getattr(subprocess, "_HAVE_POSIX_SPAWN_CLOSEFROM", False))


# The package's two ways to the tool, each with a name made at run time (see held_name).
OPERATIONS = {
    "run": lambda name: zembric.zembric("start-app", name),
    "call": lambda name: Launcher(name).is_current,
}


@pytest.fixture(params=["posix_spawn", "fork_exec"])
def spawn(request, monkeypatch):
    """The way subprocess starts the tool: its own choice, posix_spawn (skipped where the
    interpreter does not make it), or its fork and exec (posix_spawn turned off). Every start
    is recorded in `started` as (way, program) by wrappers around the two primitives."""
    way = request.param
    if way == "posix_spawn" and not interpreter_spawns():
        pytest.skip("this interpreter starts no program by posix_spawn")
    if way == "fork_exec":
        monkeypatch.setattr(subprocess, "_USE_POSIX_SPAWN", False)
    started: list[tuple[str, str]] = []
    real_spawn, real_fork_exec = os.posix_spawn, subprocess._fork_exec

    def posix_spawn(path, *args, **kwargs):
        started.append(("posix_spawn", os.fsdecode(path)))
        return real_spawn(path, *args, **kwargs)

    def fork_exec(args, executables, *rest):
        started.append(("fork_exec", os.fsdecode(executables[0])))
        return real_fork_exec(args, executables, *rest)

    monkeypatch.setattr(os, "posix_spawn", posix_spawn)
    monkeypatch.setattr(subprocess, "_fork_exec", fork_exec)
    return way, started


@pytest.mark.skipif(EMULATOR != "qemu-system-arm", reason="on the booted device only")
def test_on_the_device_the_interpreter_starts_programs_by_posix_spawn():
    # Else the booted stage would test the fork and exec path twice, and never the device's.
    assert interpreter_spawns()


@pytest.mark.parametrize("operation", OPERATIONS)
def test_the_tool_is_started_once_the_way_the_interpreter_chooses(tool, spawn, operation):
    # An argument the package passes to subprocess beyond what the interpreter's choice
    # allows (a working directory, a new session, descriptors to keep) turns posix_spawn away.
    way, started = spawn
    OPERATIONS[operation](fresh("home"))
    assert started == [(way, TOOL)]
    assert len(tool.records()) == 1


# (How the tool is broken, the exception, its errno.) Root too may not run a file without any
# execute bit.
BROKEN = {
    "missing": (FileNotFoundError, errno.ENOENT),
    "without execute bits": (PermissionError, errno.EACCES),
    "a directory": (PermissionError, errno.EACCES),
    "not a program": (OSError, errno.ENOEXEC),
}


@pytest.fixture(params=BROKEN)
def broken_tool(request):
    """/opt/bin/zembric broken one way, for the duration of the test (inside the sandbox)."""
    how = request.param
    away = TOOL + ".away"
    os.rename(TOOL, away)
    try:
        if how == "without execute bits":
            shutil.copyfile(away, TOOL)
            os.chmod(TOOL, 0o644)
        elif how == "a directory":
            os.mkdir(TOOL)
        elif how == "not a program":
            with open(TOOL, "w") as text:
                text.write("no program, and no #! line either\n")
            os.chmod(TOOL, 0o755)
        yield BROKEN[how]
    finally:
        if os.path.isdir(TOOL):
            os.rmdir(TOOL)
        elif os.path.lexists(TOOL):
            os.unlink(TOOL)
        os.rename(away, TOOL)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_tool_that_cannot_start_is_the_interpreters_own_error(tool, spawn, broken_tool, operation):
    way, started = spawn
    if way == "posix_spawn" and USER_MODE_EMULATION:
        pytest.skip("qemu-user cannot report a failed exec inside posix_spawn (CPython issue 131398)")
    kind, code = broken_tool
    name = fresh("home")
    before = sys.getrefcount(name)
    try:
        OPERATIONS[operation](name)
    except OSError as error:
        raised = (type(error), error.errno, error.strerror, error.filename, error.filename2,
                  error.__cause__, error.__context__)
    else:
        pytest.fail("no error raised")
    gc.collect()
    assert raised == (kind, code, os.strerror(code), TOOL, None, None, None)
    assert started == [(way, TOOL)]
    assert tool.calls == []
    assert sys.getrefcount(name) == before
