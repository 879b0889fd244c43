"""The guard: while pytest runs with the kit, no program starts in this process as the control
tool, unless the test running means to reach a real device.

zembric's runs in a test that uses zembric_device never start the tool's path: the router
starts the simulator in its place. Any other start of /opt/bin/zembric (a test that forgot the
fixture, a thread that outlived its test, a script that runs the tool by its own means) would
reach a real tool where one is installed, and fail with a bare FileNotFoundError where none
is. An audit hook sees every start of a program in the process, before anything starts and in
the thread that makes it, and raises NoDeviceError there instead.

The hook is added when the plugin is imported, before any conftest.py, so that it comes first
among the process's hooks: the ones after it never see a start it refused. Audit hooks last
as long as the process; this one acts only while a pytest session has armed it.

A refusal is recorded in the scope it was made in, so that the test, or the whole run, fails
even where the code that started the tool caught the error.
"""

from __future__ import annotations

import os
import shlex
import sys
import threading
import weakref
from dataclasses import dataclass, field
from typing import Any

from ._routing import TOOL, SeamError, _is_tool

FIXTURE = "zembric_device"
# The marker of a test, and the ini option of a whole run, that means to reach a real device.
REAL_DEVICE = "zembric_real_device"


class NoDeviceError(SeamError):
    """A start of the control tool that the kit refused: no simulated device stood in for it,
    and the test did not say it means to reach a real one."""

    __module__ = "zembric_testkit"


@dataclass(eq=False)
class Scope:
    """A pytest session between its tests (test is None), or one test of it."""

    test: str | None
    allowed: bool
    uses_fixture: bool = False
    # The messages of the starts refused while the scope ran; a session's also holds those
    # of the threads that outlived its tests.
    refused: list[str] = field(default_factory=list)
    threads_before: frozenset[threading.Thread] = frozenset()
    # A test's: the session it runs in.
    session: Scope | None = None


_lock = threading.Lock()
# Innermost last: pytest's own tests of plugins (pytester) run a session inside a test.
_scopes: list[Scope] = []
# Threads that a test started and that were still alive when it ended -> that test's scope.
_late: weakref.WeakKeyDictionary[threading.Thread, Scope] = weakref.WeakKeyDictionary()


def enter(scope: Scope) -> Scope:
    scope.threads_before = frozenset(threading.enumerate())
    with _lock:
        if scope.test is not None:
            scope.session = next((each for each in reversed(_scopes) if each.test is None), None)
        _scopes.append(scope)
    return scope


def leave(scope: Scope) -> None:
    with _lock:
        if scope in _scopes:
            _scopes.remove(scope)
    if scope.test is not None:
        for thread in threading.enumerate():
            if thread not in scope.threads_before and thread is not threading.current_thread():
                _late[thread] = scope


def _started_program(event: str, args: tuple[Any, ...]) -> list[str] | None:
    """The argument vector of a start of the control tool, or None for any other event."""
    if event == "os.system":
        command = os.fsdecode(args[0])
        return [command] if TOOL in command else None
    if event == "subprocess.Popen":
        program, argv = args[0], args[1]
    elif event in ("os.exec", "os.posix_spawn"):
        program, argv = args[0], args[1]
    elif event == "os.spawn":
        program, argv = args[1], args[2]
    else:
        return None
    words = [argv] if isinstance(argv, (str, bytes, os.PathLike)) else list(argv)
    texts = [os.fsdecode(word) for word in words]
    # A NUL byte makes the start fail before anything runs: the seam check's probe.
    if any("\0" in text for text in texts):
        return None
    if _is_tool(program):
        return texts
    # A shell's command line naming the tool (subprocess's shell=True: SHELL -c COMMAND).
    if texts[1:2] == ["-c"] and any(TOOL in text for text in texts[2:]):
        return texts
    return None


def _where(scope: Scope, late: Scope | None) -> str:
    if late is not None:
        return f"by a thread that {late.test} started and that outlived that test"
    if scope.test is None:
        return "while no test was running (at import, at collection or in a hook of the session)"
    if scope.uses_fixture:
        return (f"in {scope.test}, by other means than zembric's own runs, which alone the "
                f"fixture {FIXTURE} sends to the simulated device")
    return f"in {scope.test}, which does not use the fixture {FIXTURE}"


def _audit(event: str, args: tuple[Any, ...]) -> None:
    __tracebackhide__ = True  # pytest shows where the start was made, not this hook
    if not _scopes or event not in _WATCHED:
        return
    try:
        argv = _started_program(event, args)
    except (TypeError, ValueError, IndexError):
        return  # arguments the start itself refuses
    if argv is None:
        return
    with _lock:
        scope = _scopes[-1] if _scopes else None
        # A thread that outlived its test may start the tool only where the whole run may.
        session = next((each for each in reversed(_scopes) if each.test is None), None)
        late = _late.get(threading.current_thread())
    if scope is None or (session if late is not None else scope).allowed:
        return
    message = (f"zembric_testkit refused to start {shlex.join(argv)} {_where(scope, late)}. "
               f"A test reaches the simulated device through the fixture {FIXTURE}; a test that "
               f"means to reach a real device is marked @pytest.mark.{REAL_DEVICE} (or the ini "
               f"option {REAL_DEVICE} = true lets every test do so).")
    # A late thread's refusal fails its own session, while that one lasts: not the test
    # running now, which did not start it.
    owner = scope if late is None else late.session
    with _lock:
        if owner in _scopes:
            owner.refused.append(message)
    raise NoDeviceError(message)


_WATCHED = frozenset({"subprocess.Popen", "os.system", "os.exec", "os.posix_spawn", "os.spawn"})
sys.addaudithook(_audit)
