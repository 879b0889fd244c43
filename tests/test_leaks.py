"""Nothing is kept from one call to the next: repeated operations and repeated imports leave
the interpreter's memory as they found it.

Every operation (tests/stubbed.py) runs thousands of times against an in-process stand-in for
`subprocess`, after a warm-up that fills what is made once per process (interned names,
keyword tuples, lookup caches). Three counts must then stay flat:
  - sys.getallocatedblocks(): every object and buffer the interpreter's allocator holds;
  - the objects the cyclic collector tracks (lists, dicts, handles, classes, frames);
  - the reference counts of the objects each call touches (arguments, the stand-in's
    answers, classes, catalogues, the runner), which shows a reference kept on an object
    that stays alive anyway and so would not show as a block.
A leak of one object or one reference per call grows its count by ITERATIONS; the tolerance
is a tenth of that, well above the few blocks free lists and caches move by, and ten times
below the smallest leak.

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
import zembric
from zembric import _launcher, _util

from conftest import FIGURES, run_python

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
               zembric.ZembricException, STUB.empty, STUB.refused, STUB.refused.stdout, STUB.refused.stderr]
    for result in STUB.ok.values():
        objects += [result, result.stdout]
    for op, _ in OPERATIONS.values():
        objects.append(op)
        objects += [getattr(op, "__self__", None)] if hasattr(op, "__self__") else []
        objects += [cell.cell_contents for cell in getattr(op, "__closure__", None) or ()]
    return list({id(obj): obj for obj in objects}.values())


def counts(objects):
    gc.collect()
    return sys.getallocatedblocks(), len(gc.get_objects()), [sys.getrefcount(obj) for obj in objects]


GROWTH = pytest.StashKey[dict]()


def show_growth(config, name, growth):
    """One line of figures for all operations: how many ran, and the largest growth seen."""
    seen = config.stash.setdefault(GROWTH, {"line": None, "by_operation": {}})
    seen["by_operation"][name] = growth
    largest = [max(values) for values in zip(*seen["by_operation"].values())]
    line = (f"leak loop: {len(seen['by_operation'])} operations x {ITERATIONS} calls; largest growth "
            f"{largest[0]} blocks, {largest[1]} tracked objects, {largest[2]} references")
    figures = config.stash[FIGURES]
    if seen["line"] is None:
        seen["line"] = len(figures)
        figures.append(line)
    else:
        figures[seen["line"]] = line


@pytest.mark.parametrize("name", OPERATIONS)
def test_repeated_calls_keep_nothing(request, stub, name):
    op, expected = OPERATIONS[name]
    objects = watched_objects()
    for _ in range(WARM_UP):
        stubbed.outcome(op)
    blocks, tracked, refcounts = counts(objects)
    for _ in range(ITERATIONS):
        stubbed.outcome(op)
    after_blocks, after_tracked, after_refcounts = counts(objects)
    references = max(after - before for before, after in zip(refcounts, after_refcounts))
    show_growth(request.config, name, (after_blocks - blocks, after_tracked - tracked, references))
    assert stubbed.outcome(op) == expected
    assert after_blocks - blocks < TOLERANCE, "allocated blocks grew"
    assert after_tracked - tracked < TOLERANCE, "objects tracked by the collector grew"
    grown = [(obj, after - before) for obj, before, after in zip(objects, refcounts, after_refcounts)
             if after - before >= TOLERANCE]
    assert not grown, "references were kept"


# --- Imports -----------------------------------------------------------------------------------

IMPORT_LOOP = """
    import gc, sys
    import zembric
    NAMES = {names!r}
    def again():
        for name in NAMES:
            del sys.modules[name]
        import zembric
        assert zembric.apps.keys is not None
    def counts():
        gc.collect()
        return sys.getallocatedblocks(), len(gc.get_objects())
    for _ in range({warm}):
        again()
    windows, last = [], counts()
    for _ in range({windows}):
        for _ in range({window}):
            again()
        now = counts()
        windows.append((now[0] - last[0], now[1] - last[1]))
        last = now
    finders = [f for f in sys.meta_path if type(f).__name__ == "submodule_loader"]
    print((windows, len(finders)))
"""
WINDOW = ITERATIONS // 8


@pytest.mark.parametrize("names", [
    pytest.param(["zembric"], id="package"),
    pytest.param(["zembric", "zembric._app", "zembric._launcher", "zembric._util"], id="all-modules"),
])
def test_repeated_imports_keep_nothing(request, names):
    """Removed from sys.modules, the package (and, in the second case, every submodule) is
    made anew by each import; what the previous import made must go once unreferenced.

    The interpreter's own tables (sys.modules, the import locks, type caches) keep growing for
    some hundreds of imports, by fewer blocks each time, on 32-bit ARM for longer and by more
    than here, and as much for a pure-Python package of the same shape. CPython 3.14 and 3.15
    settle later again when only the package is imported anew (about 2,500 imports: some 300
    blocks in all, then one or two per window, as for a pure-Python package and for the
    standard library's xxlimited). So the imports after a warm-up are counted in windows: a
    leak grows every window alike, by a block or an object per import at least, where the
    interpreter's settling leaves a window grow by a few."""
    result = run_python(IMPORT_LOOP.format(names=names, warm=ITERATIONS // 2, windows=12, window=WINDOW))
    windows, finders = eval(result.stdout)  # noqa: S307 - our own child's output
    request.config.stash[FIGURES].append(
        f"import loop ({request.node.callspec.id}): growth in blocks and tracked objects per {WINDOW} "
        f"imports after {ITERATIONS // 2}: {windows}")
    assert min(blocks for blocks, _ in windows) < WINDOW // 10, "allocated blocks grew with every import"
    assert min(tracked for _, tracked in windows) < WINDOW // 10, "tracked objects grew with every import"
    assert finders == 1


# --- Blocks that nothing points to any more ---------------------------------------------------

# Runs every operation and both kinds of re-import a few times, then asks for unreachable
# blocks while the interpreter is still whole, and leaves without finalising.
SHORT_LOOP = """
    import gc, os, sys
    sys.path.insert(0, {tests!r})
    import stubbed, zembric
    stub = stubbed.install()
    ops = stubbed.operations(zembric, stub)
    for _ in range({rounds}):
        for op, expected in ops.values():
            assert stubbed.outcome(op) == expected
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


@pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_EMULATED")), reason="valgrind runs natively only")
@pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_SANITIZER")), reason="valgrind cannot run a sanitizer build")
@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed (tools/test installs it)")
def test_memcheck_finds_nothing_definitely_lost_in_the_module(tmp_path):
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
