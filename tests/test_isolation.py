"""A test that crashes the interpreter fails by its own name, and the run goes on to its
summary (tests/isolation.py): a pytest run of a few tests, one of which crashes."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent

CRASHING = """
import ctypes, os, warnings
import pytest

@pytest.mark.parametrize("case", ["before", "crash", "after"])
def test_case(case, figures):
    figures.append(f"figure of {case}")
    if case == "crash":
        ctypes.string_at(0)

def test_fails():
    assert 1 == 2

def test_warns():
    warnings.warn("a warning from a child", UserWarning)

@pytest.fixture
def aborts():
    yield
    os.abort()

def test_aborted_in_teardown(aborts):
    pass

def test_last():
    pass
"""


def run_pytest(directory: Path, *options: str) -> subprocess.CompletedProcess:
    # The run imports nothing of the package: not the installation under test (which refuses
    # a PYTHONPATH), nor the sanitizers' runtime, which would report the planted crash.
    env = {name: value for name, value in os.environ.items()
           if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "ZEMBRIC_INSTALLED")}
    env["PYTHONPATH"] = os.pathsep.join([str(TESTS), *filter(None, [os.environ.get("PYTHONPATH")])])
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "conftest", "-q",
                           "-rfEs", *options, str(directory)], capture_output=True, text=True, cwd=directory, env=env)


@pytest.mark.parametrize("isolate", ["module", "test"])
def test_a_crash_fails_the_test_it_happened_in_and_the_run_goes_on(tmp_path, isolate):
    (tmp_path / "test_crashing.py").write_text(CRASHING)
    result = run_pytest(tmp_path, f"--isolate={isolate}")
    out = result.stdout
    assert result.returncode == 1, out + result.stderr
    assert re.search(r"^FAILED test_crashing\.py::test_case\[crash\]( |$)", out, re.M)
    assert "\ntest_crashing.py::test_case[crash]: its process ended by signal 11 (SIGSEGV)\n" in out
    assert 'test_crashing.py", line 9 in test_case\n' in out  # faulthandler's frame of the test
    assert "FAILED test_crashing.py::test_fails - assert 1 == 2" in out
    assert re.search(r"^ERROR test_crashing\.py::test_aborted_in_teardown( |$)", out, re.M)
    assert "\ntest_crashing.py::test_aborted_in_teardown: its process ended by signal 6 (SIGABRT)\n" in out
    assert "UserWarning: a warning from a child" in out
    assert "figure of before\nfigure of after\n" in out
    assert re.search(r"\n2 failed, 5 passed, 1 warning, 1 error in [\d.]+s", out), out


def test_without_isolation_the_crash_ends_the_run(tmp_path):
    """The control case: what the children are for."""
    (tmp_path / "test_crashing.py").write_text(CRASHING)
    result = run_pytest(tmp_path, "--isolate=none")
    assert result.returncode < 0 or result.returncode > 128
    assert "passed" not in result.stdout and "Segmentation fault" in result.stderr
