"""The project's own tools: its shell scripts under shellcheck, and tools/test run from a
checkout whose path a shell would split, as a contributor runs it.

The scripts are found by what they are, not by a list: every file of the tree whose first line
runs a shell, and the sourced helpers that name their shell to shellcheck (`# shellcheck
shell=bash`). tools/test installs Debian's shellcheck; the repository's .shellcheckrc says how
the scripts find what they source.

tools/test ends its summary with each failing test and the command that runs it again alone,
read from the JUnit XML each stage writes (tools/lib/failures.py). A nested run of the native
stage, in a copy of the tree below a folder named with a blank and a non-ASCII letter, fails a
planted test and runs the command it printed.
"""

from __future__ import annotations

import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# The files of the tree, less what builds and tools make there.
LEFT_OUT = {".git", "build", "dist", ".venv", "__pycache__", ".mypy_cache", ".hypothesis"}
SHELL = re.compile(rb"#!\s*(/usr)?/bin/(env\s+)?(ba|da)?sh\b|# shellcheck shell=")

not_emulated = pytest.mark.skipif(
    bool(os.environ.get("ZEMBRIC_EMULATED") or os.environ.get("ZEMBRIC_SANITIZER")) or hasattr(sys, "gettotalrefcount"),
    reason="checks this tree's tools: the plain native runs do")


def shell_scripts() -> list[str]:
    found = []
    for directory, folders, files in os.walk(ROOT):
        folders[:] = sorted(f for f in folders if f not in LEFT_OUT and not f.startswith("build"))
        for name in sorted(files):
            path = Path(directory, name)
            try:
                with path.open("rb") as file:
                    first = file.readline(200)
            except OSError:
                continue
            if SHELL.match(first):
                found.append(path.relative_to(ROOT).as_posix())
    return found


SCRIPTS = shell_scripts()


def test_the_scripts_are_found_by_their_first_line():
    # What the check below covers: each kind of script, wherever it lives.
    for expected in ("tools/test", "tools/lib/common.sh", "tools/lib/device-init", ".ci/run", "bench/run"):
        assert expected in SCRIPTS
    assert "debian/rules" not in SCRIPTS, "a makefile, not a shell script"


@not_emulated
@pytest.mark.skipif(shutil.which("shellcheck") is None, reason="no shellcheck (tools/test installs it)")
@pytest.mark.parametrize("script", SCRIPTS)
def test_shellcheck_finds_nothing(script):
    result = subprocess.run(["shellcheck", "-x", "--format=gcc", script], cwd=ROOT, capture_output=True,
                            text=True, timeout=120)
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


# --- The summary's failures ------------------------------------------------------------------

def failures_module():
    spec = importlib.util.spec_from_file_location("failures", ROOT / "tools" / "lib" / "failures.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def junit(directory: Path, name: str, suite: str, *cases: str) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_text(
        f'<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="{suite}" tests="{len(cases)}">'
        + "".join(cases) + "</testsuite></testsuites>")


@pytest.mark.parametrize("suite, case, expected", [
    pytest.param("pytest", '<testcase classname="tests.test_apps" name="test_start[native]" file="tests/test_apps.py">'
                 '<failure message="no"/></testcase>', "tests/test_apps.py::test_start[native]", id="function"),
    pytest.param("pytest", '<testcase classname="tests.test_apps.TestStart" name="test_it[a b]">'
                 '<error message="no"/></testcase>', "tests/test_apps.py::TestStart::test_it[a b]", id="method, no file"),
    pytest.param("pytest", '<testcase classname="tests.release.test_sdist" name="test_x"><failure/></testcase>',
                 "tests/release/test_sdist.py::test_x", id="folder"),
    pytest.param("testkit/tests", '<testcase classname="test_guards" name="test_y" file="test_guards.py">'
                 '<failure/></testcase>', "testkit/tests/test_guards.py::test_y", id="run from a copy of a folder"),
    pytest.param("pytest", '<testcase classname="" name="tests.test_apps"><error message="collection failure"/>'
                 '</testcase>', "tests/test_apps.py", id="module not collected"),
    pytest.param("pytest", '<testcase classname="" name="testkit.tests"><error/></testcase>', "testkit/tests",
                 id="folder not collected"),
])
def test_a_failing_test_is_named_by_its_node_id(tmp_path, capsys, monkeypatch, suite, case, expected):
    failures = failures_module()
    passing = '<testcase classname="tests.test_apps" name="test_fine"/><testcase classname="tests.test_apps" ' \
              'name="test_skipped"><skipped/></testcase>'
    junit(tmp_path / "native.junit", "pytest.xml", suite, passing, case)
    monkeypatch.setattr(sys, "argv", ["failures.py", str(ROOT), "tools/test", f"native={tmp_path / 'native.junit'}"])
    monkeypatch.chdir(ROOT)
    failures.main()
    out = capsys.readouterr().out
    lines = out[out.index("== Failed"):].splitlines()[1:]
    assert [line.strip() for line in lines] == [
        f"native  {expected}", f"ZEMBRIC_STAGES=native tools/test {failures.quoted(expected)}"]


def test_a_stage_that_failed_without_a_failing_test_is_named_with_its_own_rerun(tmp_path, capsys, monkeypatch):
    failures = failures_module()
    junit(tmp_path / "readonly.junit", "pytest.xml", "pytest", '<testcase classname="tests.test_apps" name="test_fine"/>')
    monkeypatch.setattr(sys, "argv", ["failures.py", str(ROOT), "/x y/tools/test",
                                      f"readonly={tmp_path / 'readonly.junit'}", f"kit={tmp_path / 'none'}"])
    monkeypatch.chdir(tmp_path)
    failures.main()
    out = capsys.readouterr().out
    assert "ZEMBRIC_STAGES=readonly '/x y/tools/test'\n" in out
    assert "ZEMBRIC_STAGES=kit '/x y/tools/test'\n" in out


# --- tools/test from an awkward path ---------------------------------------------------------

def copy_tracked(destination: Path) -> None:
    tracked = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True).stdout
    for name in filter(None, tracked.decode().split("\0")):
        source = ROOT / name
        if source.is_file():
            (destination / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, destination / name)



PLANTED = '''
import pytest


@pytest.mark.parametrize("case", ["one", "two words"])
def test_planted(case):
    assert case == "one"


def test_beside_it():
    pass
'''


@not_emulated
@pytest.mark.skipif(sys.version_info[:2] != (3, 13) or bool(os.environ.get("ZEMBRIC_INSTALLED")),
                    reason="runs the native stage of the device's version, from a build tree: the native run does")
@pytest.mark.skipif(shutil.which("git") is None or not (ROOT / ".git").exists(), reason="copies a git checkout's files")
def test_a_stage_runs_from_a_checkout_whose_path_a_shell_would_split(tmp_path):
    """ZEMBRIC_STAGES=native tools/test from below "zé b/", a planted failure named with its rerun."""
    checkout = tmp_path / "zé b" / "checkout"
    copy_tracked(checkout)
    (checkout / "tests" / "test_planted.py").write_text(PLANTED)
    # A run of its own, as from a terminal: none of this stage's environment.
    env = {name: os.environ[name] for name in ("PATH", "HOME", "XDG_CACHE_HOME", "TMPDIR") if name in os.environ}
    env.update(LANG="C.UTF-8", ZEMBRIC_STAGES="native", ZEMBRIC_PARALLEL="2")

    def run(*command: str) -> subprocess.CompletedProcess:
        return subprocess.run(command, cwd=checkout, env=env, capture_output=True, text=True, timeout=1800)

    typo = run("tools/test", "--lsit")
    assert typo.returncode == 2, typo.stdout + typo.stderr
    assert "unrecognized arguments: --lsit" in typo.stderr and "--list" in typo.stderr
    assert not (checkout / "build" / "test" / "native").exists(), "built before the arguments were checked"

    first = run("tools/test", "tests/test_planted.py")
    output = first.stdout + first.stderr
    assert first.returncode == 1, output
    assert re.search(r"native +1 failed, 2 passed", output), output
    assert (checkout / "build" / "test" / "logs" / "native.junit" / "pytest.xml").is_file()
    tail = output[output.index("== Failed, and how to run each alone:"):].splitlines()[1:]
    assert [line.split() for line in tail[::2]] == [["native", "tests/test_planted.py::test_planted[two", "words]"]]
    again = tail[1].strip()
    assert again == "ZEMBRIC_STAGES=native tools/test 'tests/test_planted.py::test_planted[two words]'"

    rerun = run("bash", "-c", again)
    output = rerun.stdout + rerun.stderr
    assert rerun.returncode == 1, output
    assert re.search(r"native +1 failed( \(|$)", output, re.MULTILINE), output


# --- What remakes the release ----------------------------------------------------------------

@not_emulated
@pytest.mark.skipif(shutil.which("git") is None or not (ROOT / ".git").exists(), reason="copies a git checkout's files")
def test_the_release_is_made_again_for_what_it_holds_and_not_for_a_test_s_contents(tmp_path):
    checkout = tmp_path / "checkout"
    copy_tracked(checkout)
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", str(checkout)]
    subprocess.run([*git, "init", "-q"], check=True)
    subprocess.run([*git, "add", "-A"], check=True)

    def key() -> str:
        return subprocess.run([checkout / "tools" / "test", "--release-key"], capture_output=True, text=True,
                              check=True).stdout.strip()

    first = key()
    assert key() == first, "the key of an unchanged tree changed"
    for test in ("tests/test_apps.py", "tests/conftest.py", "testkit/tests/test_guards.py", "examples/kiosk/test_kiosk.py"):
        with (checkout / test).open("a") as file:
            file.write("\n# a change of the test's alone\n")
    assert key() == first, "a test's contents remade the release"

    changes = {
        "a module's source": lambda: (checkout / "src" / "apps" / "app.cpp").open("a").write("\n"),
        "a document the wheel holds": lambda: (checkout / "DESCRIPTION.md").open("a").write("\n"),
        "a test file added": lambda: ((checkout / "tests" / "test_new.py").write_text(""),
                                      subprocess.run([*git, "add", "tests/test_new.py"], check=True)),
        "a test made executable": lambda: (checkout / "tests" / "test_apps.py").chmod(0o755),
        "a test file removed": lambda: (checkout / "tests" / "test_demo.py").unlink(),
    }
    seen = {first}
    for what, change in changes.items():
        change()
        now = key()
        assert now not in seen, f"{what} left the release's key as it was"
        seen.add(now)
