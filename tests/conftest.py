"""Shared fixtures: the fake control tool, the implementation under test and fresh
interpreters.

The tests run inside tools/sandbox, which puts the fake tool (tests/fake_tool.cpp) at
/opt/bin/zembric in a private mount namespace. Each test that uses the `tool` fixture gets
its own configuration directory, and reads back the argument vectors the tool was run with.

A behaviour test takes the package from the `zembric` fixture, and so runs twice: against the
native module, and against its plain-Python twin (tests/twin), the way CPython runs one suite
over the C and the Python version of a module. Everything else (reference counts, allocations,
the native types, the import machinery, the build) is the native module's alone, and imports
it. The summary names how many tests ran on each, and marks select them (`-m twin`,
`-m native`).
"""

from __future__ import annotations

import contextlib
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# Each module's tests run in a forked child, so that a crash names its test (tests/isolation.py).
pytest_plugins = ["isolation"]

TOOL = "/opt/bin/zembric"
ROOT = Path(__file__).resolve().parent.parent

# The tests of a release (tools/test-release) need one; the suite's stages have none.
collect_ignore = [] if os.environ.get("ZEMBRIC_RELEASE") else ["release"]


FIGURES = pytest.StashKey[list]()
IMPLEMENTATIONS = ("native", "twin")
# qemu-user (qemu-arm, qemu-aarch64): ARM code over this machine's kernel, unlike the booted
# device (qemu-system-arm), whose kernel is an ARM one.
USER_MODE_EMULATION = os.environ.get("ZEMBRIC_EMULATED", "") in ("qemu-arm", "qemu-aarch64")


def pytest_configure(config):
    config.stash[FIGURES] = []
    config.addinivalue_line("markers", "twin: runs against the plain-Python twin (tests/twin)")
    config.addinivalue_line("markers", "native: runs against the native module (every test that is not twin)")
    if os.environ.get("ZEMBRIC_SANDBOX") != "1" or not os.path.exists(TOOL):
        pytest.exit("run the tests through tools/test (or inside tools/sandbox)", returncode=2)


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("twin") is None:
            item.add_marker(pytest.mark.native)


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
    # One line, for tools/test to pick up: "implementations: native 812 passed, 3 skipped; twin 410 passed".
    counts = {name: {} for name in IMPLEMENTATIONS}
    for outcome in ("passed", "failed", "error", "skipped", "xfailed", "xpassed"):
        for report in terminalreporter.stats.get(outcome, []):
            keywords = getattr(report, "keywords", {})
            implementation = "twin" if "twin" in keywords else "native"
            counts[implementation][outcome] = counts[implementation].get(outcome, 0) + 1
    terminalreporter.write_line("implementations: " + "; ".join(
        f"{name} " + (", ".join(f"{n} {outcome}" for outcome, n in found.items()) or "none")
        for name, found in counts.items()))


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
    if USER_MODE_EMULATION:
        # Under user-mode emulation (tools/test's armhf and aarch64 runs) posix_spawn cannot report that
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


@pytest.fixture(scope="session")
def twin_package():
    import twin
    return twin.load()


@pytest.fixture(params=[pytest.param(name, marks=getattr(pytest.mark, name), id=name) for name in IMPLEMENTATIONS])
def implementation(request) -> str:
    """"native" or "twin": which implementation the test runs against."""
    return request.param


@pytest.fixture
def zembric(implementation, request):
    """The package under test: the native module, then its plain-Python twin. Its submodules
    are its attributes (`zembric._app`); a test reaches everything through it."""
    if implementation == "twin":
        return request.getfixturevalue("twin_package")
    import zembric
    return zembric


@pytest.fixture
def native():
    """The native package, for a test of what it alone has: reference counts, allocations,
    its own types and the import machinery."""
    import zembric
    return zembric


TWIN_INSTALL = f"""import sys
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
import twin
twin.install()
del sys.path[0]
"""


def run_python(code: str, *, check: bool = True, cwd: str | os.PathLike | None = None,
               env: dict | None = None, implementation: str = "native") -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter that finds the module under test (or, for the
    implementation "twin", in which `import zembric` imports the twin)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    code = textwrap.dedent(code)
    if implementation == "twin":
        code = TWIN_INSTALL + code
    result = subprocess.run([sys.executable, "-c", code], capture_output=True,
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


@pytest.fixture(scope="session")
def site_dir(module_file, tmp_path_factory) -> Path:
    """A directory holding the module, its stubs and its dist-info as an install lays them out:
    an installed package's own; else a build tree's, installed by `cmake --install` into a
    scratch directory; else the module and the source tree's stubs alone, when the module was
    not built by CMake here."""
    build = module_file.parent
    if os.environ.get("ZEMBRIC_INSTALLED"):
        return build
    cmake = shutil.which("cmake")
    if not cmake or not (build / "cmake_install.cmake").is_file():
        fallback = tmp_path_factory.mktemp("site")
        os.symlink(module_file, fallback / module_file.name)
        os.symlink(ROOT / "stubs" / "zembric-stubs", fallback / "zembric-stubs")
        return fallback
    # DESTDIR keeps even an absolute install destination inside the scratch directory.
    destdir = tmp_path_factory.mktemp("install")
    subprocess.run([cmake, "--install", str(build), "--component", "module", "--prefix", "/usr"],
                   env={**os.environ, "DESTDIR": str(destdir)}, check=True, capture_output=True)
    found = sorted(destdir.rglob("zembric-stubs"))
    assert len(found) == 1, found
    return found[0].parent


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
