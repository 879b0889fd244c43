"""Allocation failures: at every point where `import zembric` or an operation allocates, that
allocation fails once, in a process of its own per point (tests/nomemory_worker.py, with
_testcapi.set_nomemory). Whatever the point, the caller gets an exception or the right answer,
never a crash, a hang, a wrong answer or an error left pending, and afterwards the package
works: imported again where the import failed, every operation gives its answer.

Each point's process is a child forked by a server (nomemory_worker.py serve, one for each
thread of the sweep), which started the interpreter and imported what the worker imports before
its case: everything but the package, whose first import in the process is then the child's.
From there on the child runs as a fresh start of the worker would, up to the interpreter's
finalisation. The interpreter's start and the worker's imports, most of what a fresh start for
each point cost, are paid once for each thread. gdb's rerun of a crash is such a fresh start.
It fails the same allocation as the child only if the case allocates alike in both, which
test_a_forked_child_allocates_as_a_fresh_start holds: a case's count in a fresh start, in a
child of a new server and in a child of a server after its points are equal.

CPython 3.13.0 has faults of its own at some of these points: a weakref callback of its module
locks that it failed to make, a frame object it failed to make while an error passes (the
error is lost: "error return without exception set", which the control case, a C function
raising under a lambda without the module, shows as well). The same loss, where the error was
raised by a Python function of the stand-in that the module calls or compares with (a key's
__eq__, subprocess.call), is reported as that function's "returned NULL without setting an
exception": a SystemError, which a debug interpreter makes a fatal error instead. So a crash
or hang counts against the module only when it is not that loss, and
  - its C stack (gdb, with address randomisation off: the workers run under `setarch -R`, so
    that gdb's rerun takes the same path; or a sanitizer's report, which the child writes to
    its own standard error) has one of the module's frames above the innermost evaluation
    loop, and
  - the allocation that failed was made while the module's code was running (gdb stops there
    first); an allocation failed inside the interpreter's own import machinery, before the
    module was even loaded, may corrupt memory that some later code, the module's included,
    trips over.
An interpreter without its symbols (Debian's 3.14 and 3.15, unpacked by tools/debian-python)
shows no evaluation loop in a C stack, and its _testcapi no hooks to stop at. There, the Python
frame that faulthandler reports innermost at the crash stands in: the crash counts against the
module when the module is on the C stack and that frame is one that enters the module (the
import system running a loader, the worker, an operation), not Python code that the module
called (subprocess, importlib finding a module, the stand-in's `run`).
The figures at the end of the run give the points swept and the crashes by attribution.

ZEMBRIC_NOMEMORY_SHARE=K/N sweeps every N-th point of each case, from the K-th: tools/test
shares the points of one interpreter between its two strict stages (the sanitizers take one
half, the debug interpreter the other), and the points of the newer interpreters between
their stages. Each stage compares the counts of its share of the cases with a fresh start's.

Native only: the sweep is thousands of processes, and it needs gdb.
"""

from __future__ import annotations

import collections
import concurrent.futures
import dataclasses
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest

import stubbed
import zembric

from conftest import FIGURES

pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_EMULATED")), reason="native only: thousands of processes"),
    pytest.mark.skipif(any(shutil.which(tool) is None for tool in ("gdb", "setarch")),
                       reason="needs gdb and setarch (tools/test installs them)"),
]
try:
    import _testcapi
    _testcapi.set_nomemory  # noqa: B018
except (ImportError, AttributeError):
    pytestmark.append(pytest.mark.skip(reason="this interpreter has no _testcapi.set_nomemory"))

WORKER = Path(__file__).with_name("nomemory_worker.py")
OPERATION_CASES = [f"{name}{suffix}" for name in stubbed.operations(zembric, stubbed.Stub())
                   for suffix in ("", " (warm)")]
CASES = ["import", *OPERATION_CASES]
CONTROL = "control"
EVERY = [*CASES, CONTROL]
TIMEOUT = 30  # seconds for one point; a point takes some tens of milliseconds
SHARE, SHARES = map(int, os.environ.get("ZEMBRIC_NOMEMORY_SHARE", "1/1").split("/"))
assert 1 <= SHARE <= SHARES, "ZEMBRIC_NOMEMORY_SHARE is K/N with 1 <= K <= N"
CHECKED = EVERY[SHARE - 1::SHARES]  # the cases whose counts are held to a fresh start's here
MODULE_FRAME = re.compile(r"zembric::|PyInit_zembric|zembric\.cpython[^/ ]*\.so")
EVAL_LOOP = re.compile(r"\b_PyEval_EvalFrameDefault\b")
# The Python frames from which the module's code is entered.
ENTERS_MODULE = {("<frozen importlib._bootstrap>", "_load_unlocked"),
                 ("<frozen importlib._bootstrap>", "_call_with_frames_removed")}
PYTHON_FRAME = re.compile(r'^Current thread .*\(most recent call first\):\n\s+File "([^"]+)", line \d+ in (\S+)', re.M)
FAILING = "=== the allocation that fails"
CRASH = "=== the crash"
# The interpreter's own message when an error it was passing on got lost (see above).
LOST_ERROR = "error return without exception set"
# The same, as reported on leaving a Python function; a native function of the module that
# lost an error would be named there instead of one of the stand-in's.
LOST_IN_FUNCTION = re.compile(r"<function (\S+) at 0x[0-9a-f]+> returned NULL without setting an exception")
STAND_IN_FUNCTIONS = {function.__qualname__ for cls in (stubbed.Stub, stubbed.RaisingEq)
                      for function in vars(cls).values() if isinstance(function, types.FunctionType)}


def lost_in_stand_in(text: str) -> bool:
    """Whether `text` reports the interpreter losing the error of the stand-in's functions alone."""
    names = LOST_IN_FUNCTION.findall(text)
    return bool(names) and all(name in STAND_IN_FUNCTIONS for name in names)


def frames(text: str) -> list[str]:
    return [line.strip() for line in text.splitlines() if re.match(r"\s*#\d+ ", line)]


@dataclasses.dataclass
class Point:
    case: str
    start: int
    status: str  # "ran", "crashed" or "hung"
    report: dict | None = None
    output: str = ""
    crash_stack: str = ""
    failing_stack: str = ""  # where the failed allocation was asked for, when gdb saw it
    python_frame: tuple[str, str] | None = None  # file and function innermost at the crash

    @property
    def module_above_eval_loop(self) -> bool:
        stack = frames(self.crash_stack)
        if not any(EVAL_LOOP.search(frame) for frame in stack):  # an interpreter without symbols
            return any(MODULE_FRAME.search(frame) for frame in stack) and (
                self.python_frame is None or enters_module(self.python_frame))
        inner = next(i for i, frame in enumerate(stack) if EVAL_LOOP.search(frame))
        return any(MODULE_FRAME.search(frame) for frame in stack[:inner])

    @property
    def made_in_module(self) -> bool:
        failing = frames(self.failing_stack)
        module_was_running = not failing or any(MODULE_FRAME.search(frame) for frame in failing)
        return self.module_above_eval_loop and module_was_running

    @property
    def blames_module(self) -> bool:
        return self.made_in_module and not lost_in_stand_in(self.output)

    @property
    def lost_error(self) -> bool:
        return self.report["error"] == "SystemError" and (
            self.report["message"] == LOST_ERROR or lost_in_stand_in(self.report["message"]))


def enters_module(frame: tuple[str, str]) -> bool:
    file, function = frame
    return (frame in ENTERS_MODULE or file == str(WORKER) or
            (file == str(WORKER.with_name("stubbed.py")) and function not in ("run", "call")))


def environment() -> dict:
    # The worker runs without site (-S: thousands of starts), so an installed package is not
    # on its path by itself: it is handed the directory of the package under test.
    env = dict(os.environ, PYTHONHASHSEED="0",
               ZEMBRIC_PACKAGE_DIR=os.path.dirname(os.path.dirname(zembric.__file__)))
    env.pop("PYTHONDEVMODE", None)
    # Under the sanitizers, a point's report goes to its own standard error, to be judged here.
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in env:
            env[name] += ":log_path=stderr"
    return env


def worker(case: str, *args: str | int) -> list[str]:
    return [sys.executable, "-S", str(WORKER), case, *map(str, args)]


def count(case: str) -> int:
    """The allocations the case makes in a fresh interpreter."""
    result = subprocess.run(["setarch", "-R", *worker(case, "count")], capture_output=True, text=True,
                            env=environment(), timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])["allocations"]


class Server:
    """A worker that started its interpreter once and imported everything but the package, and
    forks a child for each run it is asked for (nomemory_worker.py serve): the child runs as a
    fresh start of the worker would, its output in files of the server's own directory."""

    def __init__(self, directory: Path):
        self.directory = directory
        directory.mkdir()
        with open(directory / "server", "wb") as log:
            self.process = subprocess.Popen(["setarch", "-R", *worker("serve", directory)], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=log, env=environment())
        self.replies = b""

    def start(self, case: str, *args: str | int) -> int:
        """Asks for a run of the worker's arguments; the child's process id."""
        self.process.stdin.write(json.dumps([case, *map(str, args)]).encode() + b"\n")
        self.process.stdin.flush()
        return int(self.reply(None))

    def wait(self, timeout: float | None) -> int | None:
        """The child's exit status as subprocess gives it (-N: killed by signal N), or None
        when it is still running after `timeout` seconds."""
        reply = self.reply(timeout)
        return None if reply is None else int(reply)

    def stop(self, pid: int) -> None:
        """Kills the child, which is still running, and takes its end."""
        os.kill(pid, signal.SIGKILL)
        self.wait(None)

    def output(self, name: str) -> str:
        return (self.directory / name).read_text()

    def reply(self, timeout: float | None) -> bytes | None:
        deadline = None if timeout is None else time.monotonic() + timeout
        while b"\n" not in self.replies:
            left = None if deadline is None else max(0, deadline - time.monotonic())
            if not select.select([self.process.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                self.process.wait()
                raise RuntimeError(f"the worker serving {self.directory} ended ({self.process.returncode}):\n"
                                   f"{self.output('server')[-3000:]}")
            self.replies += chunk
        line, _, self.replies = self.replies.partition(b"\n")
        return line

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=TIMEOUT)
        self.process.stdout.close()


def forked_count(server: Server, case: str) -> int:
    """The allocations the case makes in a child of the server."""
    pid = server.start(case, "count")
    status = server.wait(TIMEOUT)
    if status is None:
        server.stop(pid)
    assert status == 0, server.output("err")
    return json.loads(server.output("out").splitlines()[-1])["allocations"]


def gdb(*commands: str, args: list[str] | None = None, pid: int | None = None) -> str:
    """gdb's output for `commands`, run on a new process of `args` or attached to `pid`. A
    sanitizer runtime that is preloaded is the program's, not gdb's own."""
    env = environment()
    preload = env.pop("LD_PRELOAD", None)
    settings = ["unset environment LINES", "unset environment COLUMNS", "set breakpoint pending on"]
    if preload:
        settings.append(f"set environment LD_PRELOAD={preload}")
    target = ["-p", str(pid)] if pid else ["--args", *args]
    try:
        result = subprocess.run(["gdb", "-nx", "-batch", *(f"-ex={each}" for each in [*settings, *commands]),
                                 *target], capture_output=True, text=True, env=env, timeout=5 * TIMEOUT)
    except subprocess.TimeoutExpired as timeout:
        return f"gdb timed out\n{timeout.stdout or ''}"
    return result.stdout + result.stderr


def rerun_under_gdb(command: list[str]) -> tuple[str, str]:
    """The stacks of the failing allocation and of the crash. _testcapi's allocation hooks
    fail the call that takes their count past `start` (FmData: its debugging information says
    where that count is); without that information only the crash is seen."""
    breaks = [f"break {hook} if FmData.count >= FmData.start"
              for hook in ("hook_fmalloc", "hook_fcalloc", "hook_frealloc")]
    output = gdb(*breaks, "run", f"echo {FAILING}\\n", "bt 60", "delete", "continue",
                 f"echo {CRASH}\\n", "bt 60", args=command)
    first, _, crash = output.partition(CRASH)
    failing = first.partition(FAILING)[2]
    if not re.search(r"#0 .*hook_f(malloc|calloc|realloc)", failing):
        return "", failing  # stopped at the crash itself: no failing allocation seen
    return failing, crash


def run_point(server: Server, case: str, start: int) -> Point:
    """Fails allocation start+1 of the case alone, in a child of the server."""
    pid = server.start(case, "fail", start, start + 1)
    status = server.wait(TIMEOUT)
    if status is None:
        stack = gdb("thread apply all bt 60", pid=pid)
        server.stop(pid)
        return Point(case, start, "hung", output=server.output("err")[-3000:], crash_stack=stack)
    out, err = server.output("out"), server.output("err")
    if status != 0:
        # A sanitizer's report holds the stack where it stopped the program; else ask gdb, which
        # runs the point in a fresh start of the worker: it takes the same path (the counts of
        # the fresh start and of the child are held equal).
        report = re.search(r"^==\d+==ERROR: .*|^.*runtime error: .*", err, re.M | re.S)
        failing, crash = ("", report.group(0)) if report else rerun_under_gdb(worker(case, "fail", start, start + 1))
        python_frame = PYTHON_FRAME.search(err)
        return Point(case, start, "crashed", output=err[-3000:], crash_stack=crash, failing_stack=failing,
                     python_frame=python_frame.groups() if python_frame else None)
    return Point(case, start, "ran", report=json.loads(out.splitlines()[-1]), output=err[-3000:])


@dataclasses.dataclass
class Sweep:
    points: dict[str, list[Point]]  # by case
    counts: dict[str, int]  # the allocations of each case in a child of a new server: the points
    fresh_counts: dict[str, int]  # of the cases whose counts this share checks: in a fresh start,
    later_counts: dict[str, int]  # and in a child of a server after its points


@pytest.fixture(scope="module")
def sweep(request, tmp_path_factory) -> Sweep:
    began = time.monotonic()
    directory = tmp_path_factory.mktemp("nomemory")
    local, servers = threading.local(), []

    def server() -> Server:
        """The calling thread's."""
        if not hasattr(local, "server"):
            local.server = Server(directory / str(threading.get_ident()))
            servers.append(local.server)
        return local.server

    def forked_counts(cases: list[str]) -> dict[str, int]:
        return dict(zip(cases, pool.map(lambda case: forked_count(server(), case), cases)))

    try:
        with concurrent.futures.ThreadPoolExecutor(os.process_cpu_count() or 2) as pool:
            fresh_counts = dict(zip(CHECKED, pool.map(count, CHECKED)))
            counts = forked_counts(EVERY)
            jobs = [pool.submit(lambda case, start: run_point(server(), case, start), case, start)
                    for case in EVERY for start in range(SHARE - 1, counts[case], SHARES)]
            points = [job.result() for job in jobs]
            later_counts = forked_counts(CHECKED)
    finally:
        for each in servers:
            each.close()
    by_case = collections.defaultdict(list)
    for point in points:
        by_case[point.case].append(point)

    swept = [p for p in points if p.case != CONTROL]
    stopped = [p for p in swept if p.status != "ran"]
    above = sum(p.module_above_eval_loop for p in stopped)
    made_in_module = sum(p.made_in_module for p in stopped)
    blamed = sum(p.blames_module for p in stopped)
    errors = collections.Counter(p.report["error"] for p in swept if p.status == "ran")
    lost = sum(p.lost_error for p in swept if p.status == "ran")
    control_lost = sum(p.lost_error for p in by_case[CONTROL] if p.status == "ran")
    request.config.stash[FIGURES].extend([
        f"allocation failures: {len(swept)} points in {len(CASES)} cases (import "
        f"{len(by_case['import'])}, operations {len(swept) - len(by_case['import'])}"
        f"{f'; share {SHARE} of {SHARES}' if SHARES > 1 else ''}) in {time.monotonic() - began:.0f} s",
        f"allocation failures: crashed {sum(p.status == 'crashed' for p in stopped)}, "
        f"hung {sum(p.status == 'hung' for p in stopped)}; with a module frame above the evaluation "
        f"loop {above}, of which with the failed allocation made in the module's code {made_in_module}, "
        f"of which not the interpreter losing a stand-in function's error {blamed}",
        f"allocation failures: exceptions {dict(errors.most_common())}; of the SystemErrors, "
        f"{lost} errors the interpreter lost (control case: {control_lost} of {len(by_case[CONTROL])} points)",
    ])
    return Sweep(by_case, counts, fresh_counts, later_counts)


def describe(point: Point) -> str:
    return (f"{point.case!r}, allocation {point.start + 1} failing: {point.status}\n{point.report}\n"
            f"innermost Python frame: {point.python_frame}\n"
            f"{point.output}\nfailing allocation:\n{point.failing_stack[-4000:]}\n"
            f"stopped at:\n{point.crash_stack[-6000:]}")


@pytest.mark.parametrize("case", CASES)
def test_no_crash_or_hang_in_the_module(sweep, case):
    blamed = [describe(p) for p in sweep.points[case] if p.status != "ran" and p.blames_module]
    assert not blamed, "\n\n".join(blamed)


@pytest.mark.parametrize("case", CASES)
def test_a_failed_allocation_is_an_exception_or_does_not_matter(sweep, case):
    """Where the case raised, the exception is the interpreter's (MemoryError, or what an
    interpreter routine makes of one), never a SystemError for a result returned with an
    exception set or an error returned without one; where it did not raise, its result is
    the right one."""
    wrong = [describe(p) for p in sweep.points[case] if p.status == "ran" and (
        ("SystemError" in p.report["chain"] and not p.lost_error) or
        (p.report["error"] is None and not p.report["right"]))]
    assert not wrong, "\n\n".join(wrong)


@pytest.mark.parametrize("case", CASES)
def test_the_package_works_afterwards(sweep, case):
    broken = [describe(p) for p in sweep.points[case] if p.status == "ran" and p.report["after"] != "ok"]
    assert not broken, "\n\n".join(broken)


@pytest.mark.parametrize("case", CHECKED)
def test_a_forked_child_allocates_as_a_fresh_start(sweep, case):
    """The points run in children forked from a server, which ran others before them; gdb's
    rerun of a crash runs in a fresh start. Both fail the same allocation only if the case
    allocates alike in both, whatever the server ran before."""
    counts = {"a fresh start": sweep.fresh_counts[case], "a child of a new server": sweep.counts[case],
              "a child of a server after its points": sweep.later_counts[case]}
    assert len(set(counts.values())) == 1, counts
