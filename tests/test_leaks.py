"""Nothing is kept from one call to the next: repeated operations and repeated imports leave
the interpreter's memory as they found it.

Every operation (tests/stubbed.py) runs thousands of times against an in-process stand-in for
`subprocess`, after a warm-up that fills what is made once per process (interned names,
keyword tuples, lookup caches). The names, keys, arguments and outputs the package is handed
there are made at run time: an immortal object (an interned str, the empty str) hides every
reference kept on it or dropped. Three counts must then stay flat:
  - sys.getallocatedblocks(): every object and buffer the interpreter's allocator holds, so
    an output or argument the package keeps, made anew for each call, keeps a block;
  - the objects the cyclic collector tracks (lists, dicts, handles, classes, frames);
  - the reference counts of the objects each call touches (the held names, keys, arguments
    and handles, classes, catalogues, the runner), which shows a reference kept on an object
    that stays alive anyway and so would not show as a block.
A leak of one object or one reference per call grows its count by ITERATIONS; the tolerance
is a tenth of that, well above the few blocks free lists and caches move by, and ten times
below the smallest leak. Before that, one call must leave the counts of the held objects
exactly as they were: a reference dropped too many on an error path shows there as a count
too low, before repeated calls could free the object under its owner.

With a debug interpreter (tools/test's debug stage), sys.gettotalrefcount() counts every
reference to every object that can leak; CPython's own hunt for reference leaks in its C
modules is repeated here: rounds of calls, and a leak wherever the total or the allocated
blocks moved the same way in every round.

Then the same loop runs in a fresh interpreter under valgrind's memcheck, and under the
sanitizer build's leak checker: both look for blocks nobody points to any more, before the
interpreter finalises (its own shutdown leaks interned strings by design, some of them made
by the module's namespace assignments), and blame only blocks allocated below the module.
"""

from __future__ import annotations

import gc
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import stubbed

from conftest import FIGURES, run_python

# A copy of the package of the tests' own, whose classes no earlier test has changed: the
# handles are then made as an unchanged class lets them be (stubbed.private_package).
zembric = stubbed.private_package()
_launcher, _util = zembric._launcher, zembric._util

ITERATIONS = 2000
WARM_UP = 100
TOLERANCE = ITERATIONS // 10

STUB = stubbed.Stub()
OPERATIONS = stubbed.operations(zembric, STUB)


@pytest.fixture
def stub(monkeypatch):
    monkeypatch.setattr(_util, "subprocess", STUB)
    monkeypatch.setattr(_launcher, "subprocess", STUB)
    return STUB


def watched_objects():
    """Objects every call touches; their reference counts must not creep."""
    objects = [STUB, zembric.App, zembric.Launcher, zembric.apps, zembric.launchers, zembric.zembric,
               zembric.ZembricException, *OPERATIONS.held]
    for op, _ in OPERATIONS.values():
        objects.append(op)
        objects += [getattr(op, "__self__", None)] if hasattr(op, "__self__") else []
        objects += [cell.cell_contents for cell in getattr(op, "__closure__", None) or ()]
    return list({id(obj): obj for obj in objects}.values())


def counts(objects):
    gc.collect()
    return sys.getallocatedblocks(), len(gc.get_objects()), [sys.getrefcount(obj) for obj in objects]


def moved_by_one_call(op) -> list:
    """The held objects whose reference counts one call changed, with the change."""
    held = OPERATIONS.held
    stubbed.outcome(op)  # the first call makes what is kept for the process
    before = [sys.getrefcount(obj) for obj in held]
    stubbed.outcome(op)
    after = [sys.getrefcount(obj) for obj in held]
    return [(obj, a - b) for obj, b, a in zip(held, before, after) if a != b]


def test_what_the_operations_are_handed_can_leak():
    """Held names, keys, arguments and handles, and the stand-in's answers, are objects whose
    counts a leak changes: made at run time, neither interned nor immortal."""
    immortal = [obj for obj in OPERATIONS.held if not stubbed.can_leak(obj)]
    answers = [STUB.run([stubbed.TOOL, sub], capture_output=True, text=True, check=False)
               for sub in [*stubbed.LISTS, "start-app"]]
    immortal += [text for answer in answers for text in (answer.stdout, answer.stderr)
                 if not stubbed.can_leak(text)]
    assert not immortal
    assert not stubbed.can_leak("home") and not stubbed.can_leak("")  # the check itself sees immortality


GROWTH = pytest.StashKey[dict]()


def show_growth(config, key, name, growth, line):
    """One line of figures for all operations of a kind: `line` made from the largest growth
    of each count seen so far, and how many operations ran."""
    seen = config.stash.setdefault(GROWTH, {}).setdefault(key, {"line": None, "by_operation": {}})
    seen["by_operation"][name] = growth
    largest = [max(values) for values in zip(*seen["by_operation"].values())]
    text = line(len(seen["by_operation"]), *largest)
    figures = config.stash[FIGURES]
    if seen["line"] is None:
        seen["line"] = len(figures)
        figures.append(text)
    else:
        figures[seen["line"]] = text


@pytest.mark.parametrize("name", OPERATIONS)
def test_repeated_calls_keep_nothing(request, stub, name):
    op, expected = OPERATIONS[name]
    moved = moved_by_one_call(op)
    assert not moved, "one call kept or dropped references to the objects it was handed"
    objects = watched_objects()
    for _ in range(WARM_UP):
        stubbed.outcome(op)
    blocks, tracked, refcounts = counts(objects)
    for _ in range(ITERATIONS):
        stubbed.outcome(op)
    after_blocks, after_tracked, after_refcounts = counts(objects)
    references = max(abs(after - before) for before, after in zip(refcounts, after_refcounts))
    show_growth(request.config, "loop", name, (after_blocks - blocks, after_tracked - tracked, references),
                lambda ops, blocks, tracked, refs: f"leak loop: {ops} operations x {ITERATIONS} calls; largest "
                                                   f"growth {blocks} blocks, {tracked} tracked objects, {refs} references")
    assert stubbed.outcome(op) == expected
    assert after_blocks - blocks < TOLERANCE, "allocated blocks grew"
    assert after_tracked - tracked < TOLERANCE, "objects tracked by the collector grew"
    moved = [(obj, after - before) for obj, before, after in zip(objects, refcounts, after_refcounts)
             if abs(after - before) >= TOLERANCE]
    assert not moved, "references were kept or dropped"


# --- The reference-leak hunt of a debug interpreter ----------------------------------------

DEBUG = hasattr(sys, "gettotalrefcount")
ROUNDS, CALLS = 8, 20
# Deltas are stored as ints made beforehand: one made in a round would be a block of it.
POOL = {n: n for n in range(-1000, 1000)}


def totals():
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def same_way_every_round(deltas) -> bool:
    return all(delta >= 1 for delta in deltas) or all(delta <= -1 for delta in deltas)


@pytest.mark.skipif(not DEBUG, reason="needs a debug interpreter (sys.gettotalrefcount): tools/test's debug stage")
@pytest.mark.parametrize("name", OPERATIONS)
def test_total_references_and_blocks_stay_flat_over_rounds(request, stub, name):
    """A round is CALLS calls; a leak of one reference or one block per call, or of one in
    CALLS, moves the totals in every round, where caches and free lists settle within a few."""
    op, expected = OPERATIONS[name]
    assert not moved_by_one_call(op), "one call kept or dropped references to the objects it was handed"
    outcome = stubbed.outcome
    for _ in range(WARM_UP):
        outcome(op)
    references, blocks = [0] * ROUNDS, [0] * ROUNDS
    references_before, blocks_before = totals()
    for i in range(-1, ROUNDS):  # round -1 is not counted: its own variables are new then
        for _ in range(CALLS):
            outcome(op)
        references_after, blocks_after = totals()
        if i >= 0:
            references[i] = POOL.get(references_after - references_before, references_after - references_before)
            blocks[i] = POOL.get(blocks_after - blocks_before, blocks_after - blocks_before)
        references_before, blocks_before = references_after, blocks_after
    show_growth(request.config, "rounds", name, (max(references), max(blocks), -min(references), -min(blocks)),
                lambda ops, refs, blocks, fewer_refs, fewer_blocks: (
                    f"debug interpreter: {ops} operations x {ROUNDS} rounds of {CALLS} calls after {WARM_UP}; "
                    f"largest change in a round: +{refs} / -{fewer_refs} references, "
                    f"+{blocks} / -{fewer_blocks} blocks"))
    assert outcome(op) == expected
    assert not same_way_every_round(references), f"the total reference count moved in every round: {references}"
    assert not same_way_every_round(blocks), f"the allocated blocks moved in every round: {blocks}"


# --- Imports -----------------------------------------------------------------------------------

IMPORT_LOOP = """
    import gc, sys
    {setup}
    def again():
        {again}
    def counts():
        gc.collect()
        return sys.getallocatedblocks(), len(gc.get_objects()), getattr(sys, "gettotalrefcount", int)()
    for _ in range({warm}):
        again()
    windows, last = [], counts()
    for _ in range({windows}):
        for _ in range({window}):
            again()
        now = counts()
        windows.append(tuple(n - l for n, l in zip(now, last)))
        last = now
    finders = [f for f in sys.meta_path if type(f).__name__ == "submodule_loader"]
    print((windows, len(finders)))
"""
WINDOW = ITERATIONS // 8
AGAIN = """
        for name in {names!r}:
            del sys.modules[name]
        import zembric
        assert zembric.apps.keys is not None"""
# Every import fails: the runner's module cannot import subprocess, after the package's and
# the app module's bodies have begun.
FAILING = """
        try:
            import zembric
        except ImportError:
            pass
        else:
            raise AssertionError("imported")"""


# Thousands of imports in one process: the booted device's kernel adds nothing to them, and
# they take minutes under its emulation (qemu-user's stages run them on the device's code).
@pytest.mark.skipif(os.environ.get("ZEMBRIC_EMULATED") == "qemu-system-arm",
                    reason="in-process loops: left to the other stages")
@pytest.mark.parametrize("setup, again", [
    pytest.param("import zembric", AGAIN.format(names=["zembric"]), id="package"),
    pytest.param("import zembric", AGAIN.format(names=["zembric", "zembric._app", "zembric._launcher", "zembric._util"]),
                 id="all-modules"),
    pytest.param("sys.modules['subprocess'] = None", FAILING, id="failing"),
])
def test_repeated_imports_keep_nothing(request, setup, again):
    """Removed from sys.modules, the package (and, in the second case, every submodule) is
    made anew by each import; what the previous import made must go once unreferenced. In the
    third case each import fails, and what it made must go all the same.

    The interpreter's own tables (sys.modules, the import locks, type caches) keep growing for
    some hundreds of imports, by fewer blocks each time, on 32-bit ARM for longer and by more
    than here, and as much for a pure-Python package of the same shape. CPython 3.14 and 3.15
    settle later again when only the package is imported anew (about 2,500 imports: some 300
    blocks in all, then one or two per window, as for a pure-Python package and for the
    standard library's xxlimited). So the imports after a warm-up are counted in windows: a
    leak grows every window alike, by a block, an object or a reference (counted by a debug
    interpreter) per import at least, where the interpreter's settling leaves a window grow by
    a few."""
    result = run_python(IMPORT_LOOP.format(setup=setup, again=again, warm=ITERATIONS // 2, windows=12, window=WINDOW))
    windows, finders = eval(result.stdout)  # noqa: S307 - our own child's output
    counted = "blocks, tracked objects and references" if DEBUG else "blocks and tracked objects"
    request.config.stash[FIGURES].append(
        f"import loop ({request.node.callspec.id}): growth in {counted} per {WINDOW} imports after "
        f"{ITERATIONS // 2}: {[window if DEBUG else window[:2] for window in windows]}")
    blocks, tracked, references = zip(*windows)
    assert min(blocks) < WINDOW // 10, "allocated blocks grew with every import"
    assert min(tracked) < WINDOW // 10, "tracked objects grew with every import"
    assert min(references) < WINDOW // 10, "the total reference count grew with every import"
    assert finders == 1


# --- Blocks that nothing points to any more ---------------------------------------------------

# Runs every operation and both kinds of re-import a few times, then asks for unreachable
# blocks while the interpreter is still whole, and leaves without finalising. The objects the
# operations were handed keep their reference counts.
SHORT_LOOP = """
    import gc, os, sys
    sys.path.insert(0, {tests!r})
    import stubbed, zembric
    stub = stubbed.install()
    ops = stubbed.operations(zembric, stub)
    held = [sys.getrefcount(obj) for obj in ops.held]
    for _ in range({rounds}):
        for op, expected in ops.values():
            assert stubbed.outcome(op) == expected
    assert [sys.getrefcount(obj) for obj in ops.held] == held, "references to held objects kept or dropped"
    for names in (["zembric"], ["zembric", "zembric._app", "zembric._launcher", "zembric._util"]):
        for _ in range({rounds}):
            for name in names:
                del sys.modules[name]
            import zembric
            stubbed.install(stub)
            for op, expected in stubbed.operations(zembric, stub).values():
                assert stubbed.outcome(op) == expected
    del ops, op, expected
    gc.collect()
    {check}
    sys.stdout.flush()
    os._exit(0)
"""

TESTS_DIR = str(Path(__file__).parent)


def module_frame(line: str) -> bool:
    return bool(re.search(r"zembric::|PyInit_zembric|/zembric\.cpython[^/]*\.so", line))


def records(report: str, start: re.Pattern) -> list[str]:
    """The blocks of a report that begin with a line matching `start`, up to an empty line."""
    found, current = [], None
    for line in report.splitlines():
        text = re.sub(r"^==\d+== ?", "", line)
        if start.search(text):
            current = [text]
            found.append(current)
        elif current is not None:
            if not text.strip():
                current = None
            else:
                current.append(text)
    return ["\n".join(record) for record in found]


def blamed(report_records: list[str]) -> list[str]:
    return [record for record in report_records if any(module_frame(line) for line in record.splitlines())]


def valgrind_cannot_start(python: str) -> str:
    """Why valgrind cannot start `python`, or "". It needs symbols of the dynamic loader that
    Debian strips (kept in libc6-dbg): the machine's loader has them where valgrind is
    installed, and tools/debian-python links them beside a privately unpacked interpreter's
    own loader."""
    result = subprocess.run(["valgrind", "-q", python, "-c", ""], capture_output=True, text=True, timeout=120)
    if "Fatal error at startup" not in result.stderr:
        return ""
    return "valgrind cannot start this interpreter: " + " ".join(
        re.sub(r"^valgrind: *", "", line) for line in result.stderr.splitlines()[1:4]).strip()


@pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_EMULATED")), reason="valgrind runs natively only")
@pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_SANITIZER")), reason="valgrind cannot run a sanitizer build")
@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed (tools/test installs it)")
def test_memcheck_finds_nothing_definitely_lost_in_the_module(tmp_path):
    why_not = valgrind_cannot_start(sys.executable)
    assert not why_not, why_not
    log = tmp_path / "memcheck.log"
    code = textwrap.dedent(SHORT_LOOP.format(tests=TESTS_DIR, rounds=10, check="pass"))
    env = dict(os.environ, PYTHONMALLOC="malloc")
    result = subprocess.run(
        ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
         "--num-callers=64", f"--log-file={log}", sys.executable, "-c", code],
        capture_output=True, text=True, env=env, timeout=600)
    report = log.read_text()
    assert result.returncode == 0, result.stderr + report[-3000:]
    assert "definitely lost:" in report or "All heap blocks were freed" in report or \
        "no leaks are possible" in report, report[-3000:]
    lost = blamed(records(report, re.compile(r"definitely lost in loss record")))
    errors = blamed(records(report, re.compile(
        r"^(Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched free)")))
    assert not lost, "\n\n".join(lost)
    assert not errors, "\n\n".join(errors)


@pytest.mark.skipif(os.environ.get("ZEMBRIC_SANITIZER") != "address", reason="needs the sanitizer build")
def test_leak_sanitizer_finds_nothing_unreachable_from_the_module(tmp_path):
    check = ("import ctypes; ctypes.CDLL(None).__lsan_do_recoverable_leak_check(); "
             "print('checked')")
    code = SHORT_LOOP.format(tests=TESTS_DIR, rounds=5, check=check)
    options = os.environ.get("ASAN_OPTIONS", "")
    log = tmp_path / "lsan"
    env = {"ASAN_OPTIONS": f"{options}:detect_leaks=1:leak_check_at_exit=0:fast_unwind_on_malloc=0:"
                           f"malloc_context_size=64:log_path={log}"}
    result = run_python(code, env=env)
    assert "checked" in result.stdout
    report = "".join(path.read_text() for path in tmp_path.glob("lsan*"))
    leaks = blamed(records(report, re.compile(r"^(Direct|Indirect) leak of")))
    assert not leaks, "\n\n".join(leaks)
