"""Shared fixtures: the fake control tool and fresh interpreters.

The tests run inside tools/sandbox, which puts the fake tool (tests/fake_tool.cpp) at
/opt/bin/zembric in a private mount namespace. Each test that uses the `tool` fixture gets
its own configuration directory, and reads back the argument vectors the tool was run with.
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TOOL = "/opt/bin/zembric"


FIGURES = pytest.StashKey[list]()


def pytest_configure(config):
    config.stash[FIGURES] = []
    if os.environ.get("ZEMBRIC_SANDBOX") != "1" or not os.path.exists(TOOL):
        pytest.exit("run the tests through tools/test (or inside tools/sandbox)", returncode=2)


def pytest_sessionstart(session):
    """An installed package is tested only where it was installed: tools/test names that
    directory in ZEMBRIC_INSTALLED, so that no installed run can quietly test a build tree."""
    expected = os.environ.get("ZEMBRIC_INSTALLED")
    if not expected:
        return
    import zembric
    found = Path(zembric.__file__).parent.parent
    if os.environ.get("PYTHONPATH") or found.resolve() != Path(expected).resolve():
        pytest.exit(f"zembric was imported from {found} (PYTHONPATH={os.environ.get('PYTHONPATH')!r}), "
                    f"not from the installation under test in {expected}", returncode=3)


def pytest_terminal_summary(terminalreporter, config):
    lines = config.stash.get(FIGURES, [])
    if lines:
        terminalreporter.section("figures")
        for line in lines:
            terminalreporter.write_line(line)


@pytest.fixture
def figures(request) -> list[str]:
    """Lines printed at the end of the run (measurements that a reader of the log wants)."""
    return request.config.stash[FIGURES]


class FakeTool:
    """The configuration directory of the fake tool, and what it recorded."""

    def __init__(self, directory: Path):
        self.dir = directory
        directory.mkdir()

    def answer(self, sub: str = "_default", out: str | bytes = b"", err: str | bytes = b"",
               status: int = 0, signal: int | None = None, sleep_ms: int | None = None,
               echo: bool = False) -> None:
        """What the tool does for one sub-command ("_default": for all others)."""
        fields = {"out": out, "err": err, "status": str(status)}
        if signal is not None:
            fields["signal"] = str(signal)
        if sleep_ms is not None:
            fields["sleep"] = str(sleep_ms)
        if echo:
            fields["echo"] = ""
        for name in ("out", "err", "status", "signal", "sleep", "echo"):
            path = self.dir / f"{sub}.{name}"
            if name in fields:
                value = fields[name]
                path.write_bytes(value.encode() if isinstance(value, str) else value)
            elif path.exists():
                path.unlink()

    def records(self) -> list[list[str]]:
        """Every argument vector the tool was started with, argv[0] included, in order."""
        path = self.dir / "calls"
        if not path.exists():
            return []
        data = path.read_bytes().split(b"\0")
        records, i = [], 0
        while i < len(data) - 1:
            count = int(data[i])
            records.append([os.fsdecode(arg) for arg in data[i + 1:i + 1 + count]])
            i += 1 + count
        return records

    @property
    def calls(self) -> list[list[str]]:
        """The arguments after the tool's path, one list per run."""
        return [argv[1:] for argv in self.records()]

    def clear(self) -> None:
        (self.dir / "calls").unlink(missing_ok=True)


@pytest.fixture
def tool(tmp_path, monkeypatch) -> FakeTool:
    fake = FakeTool(tmp_path / "tool")
    monkeypatch.setenv("FAKE_ZEMBRIC_DIR", str(fake.dir))
    return fake


@pytest.fixture
def missing_tool(monkeypatch):
    """/opt/bin/zembric is absent for the duration of the test (only inside the sandbox)."""
    if os.environ.get("ZEMBRIC_EMULATED") == "qemu-arm":
        # Under user-mode emulation (tools/test's armhf runs) posix_spawn cannot report that
        # the program is missing: the child exits with status 127 instead (CPython issue
        # 131398). The fork and exec path reports it as on the device, so use that path. The
        # booted device (qemu-system-arm) has an ARM kernel, and takes the device's path.
        monkeypatch.setattr(subprocess, "_USE_POSIX_SPAWN", False)
    away = TOOL + ".away"
    os.rename(TOOL, away)
    try:
        yield
    finally:
        os.rename(away, TOOL)


def run_python(code: str, *, check: bool = True, cwd: str | os.PathLike | None = None,
               env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter that finds the module under test."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, cwd=cwd, env=full_env)
    if check and result.returncode != 0:
        raise AssertionError(f"fresh interpreter failed ({result.returncode}):\n"
                             f"{result.stdout}\n{result.stderr}")
    return result


@pytest.fixture(scope="session")
def module_file() -> Path:
    """The shared object under test: zembric<EXT_SUFFIX> in the directory of the nominal package."""
    import sysconfig

    import zembric
    directory = Path(zembric.__file__).parent.parent
    found = directory / ("zembric" + sysconfig.get_config_var("EXT_SUFFIX"))
    assert found.is_file(), found
    return found


def assert_member(cls, member, module, annotations, defaults=None):
    """A class member as a def statement in `module` makes it: name, qualified name, no docstring,
    its defaults, and its annotations in order (parameters, then the return); a property has a
    getter alone."""
    function = vars(cls)[member]
    if isinstance(function, property):
        assert function.fset is None and function.fdel is None
        function = function.fget
    assert function.__name__ == member
    assert function.__qualname__ == f"{cls.__name__}.{member}"
    assert function.__module__ == module
    assert function.__doc__ is None
    assert function.__defaults__ == defaults
    assert function.__annotations__ == annotations
    assert list(function.__annotations__) == list(annotations)


def by_version(values: dict[tuple[int, int], object]):
    """The value for the running interpreter: that of the newest version, among the keys, that
    is not newer than it. {(3, 13): a, (3, 15): b} gives a on 3.13 and 3.14, b from 3.15 on."""
    running = sys.version_info[:2]
    return values[max(version for version in values if version <= running)]


# Up to 3.13 a `def` evaluates its annotations when it runs; from 3.14 on (PEP 649), at the
# first read of __annotations__, in the module's namespace as it is then.
ANNOTATIONS_WHEN_MADE = by_version({(3, 13): True, (3, 14): False})


@contextlib.contextmanager
def attribute(obj, name, value):
    """Rebinds obj.name for the duration of a block (deleting it when value is DELETE)."""
    old = getattr(obj, name)
    if value is DELETE:
        delattr(obj, name)
    else:
        setattr(obj, name, value)
    try:
        yield
    finally:
        setattr(obj, name, old)


DELETE = object()
