"""The type stubs (stubs/zembric-stubs): where an install puts them, that they describe the
module as it is, and that mypy checks scripts against them.

mypy runs as a separate process on the installed layout (cmake --install into a scratch
directory), its cache beside the build under test. The tests that need mypy are skipped when
it is not installed for the running interpreter (tools/test installs it for both its runs).
"""

import ast
import importlib.util
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import zembric

ROOT = Path(__file__).resolve().parents[1]
STUBS = ROOT / "stubs" / "zembric-stubs"
STUB_FILES = {"__init__.pyi": "zembric", "_app.pyi": "zembric._app", "_launcher.pyi": "zembric._launcher",
              "_util.pyi": "zembric._util"}
FIXTURES = Path(__file__).resolve().parent / "typecheck"

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed for this interpreter")
# mypy reading scripts against the stubs sees neither the object nor the build: its answer is
# the same under emulation, the sanitizers or a debug interpreter, where mypy itself runs
# several times slower. The plain native runs of each interpreter make these checks.
static_check = pytest.mark.skipif(
    bool(os.environ.get("ZEMBRIC_EMULATED") or os.environ.get("ZEMBRIC_SANITIZER")) or hasattr(sys, "gettotalrefcount"),
    reason="a static check: the plain native runs make it")


def run_mypy_module(module: str, args: list[str], site: Path, *more: Path) -> subprocess.CompletedProcess:
    path = os.pathsep.join(map(str, (site, *more)))
    env = {**os.environ, "PYTHONPATH": path, "MYPY_FORCE_COLOR": "0", "NO_COLOR": "1"}
    return subprocess.run([sys.executable, "-m", module, *args], capture_output=True, text=True, cwd=ROOT,
                          env=env)


@pytest.fixture(scope="session")
def mypy_cache(module_file, tmp_path_factory) -> Path:
    """Beside a build tree, kept between runs; never inside an installation."""
    if os.environ.get("ZEMBRIC_INSTALLED"):
        return tmp_path_factory.mktemp("mypy-cache")
    return module_file.parent / "mypy-cache"


def run_mypy(files: list[Path], flags: list[str], site: Path, cache: Path, *more: Path) -> subprocess.CompletedProcess:
    return run_mypy_module("mypy", ["--cache-dir", str(cache), "--no-color-output",
                                    "--show-error-codes", *flags, *map(str, files)], site, *more)


class TestLayout:
    def test_install_puts_the_stub_package_beside_the_module(self, site_dir, module_file):
        assert (site_dir / module_file.name).is_file()
        installed = sorted(path.name for path in (site_dir / "zembric-stubs").iterdir())
        assert installed == sorted(STUB_FILES)

    def test_stubs_are_the_source_trees(self, site_dir):
        for name in STUB_FILES:
            assert (site_dir / "zembric-stubs" / name).read_bytes() == (STUBS / name).read_bytes()


def stub_functions():
    """(module name, dotted path, is a property, `def` node) for every function in the stubs."""
    for file, module in STUB_FILES.items():
        tree = ast.parse((STUBS / file).read_text(), file)
        for node in tree.body:
            members = [(node.name + ".", item) for item in node.body] if isinstance(node, ast.ClassDef) else [("", node)]
            for prefix, item in members:
                if isinstance(item, ast.FunctionDef):
                    is_property = any(ast.unparse(d) == "property" for d in item.decorator_list)
                    yield module, prefix + item.name, is_property, item


STUB_FUNCTIONS = list(stub_functions())


class TestAgreement:
    """mypy.stubtest compares parameters and defaults, not annotations: these do."""

    @pytest.mark.parametrize("module, path, is_property, node", STUB_FUNCTIONS,
                             ids=[f"{m}.{p}" for m, p, _, _ in STUB_FUNCTIONS])
    def test_stub_signature_is_the_runtime_one(self, module, path, is_property, node):
        obj = sys.modules[module]
        for part in path.split("."):
            obj = getattr(obj, part)
        if is_property:
            assert isinstance(obj, property) and obj.fset is None and obj.fdel is None
            obj = obj.fget
        runtime = str(inspect.signature(obj))
        for module_prefix in ("zembric._app.", "zembric._launcher.", "collections.abc."):
            runtime = runtime.replace(module_prefix, "")
        stub = f"({ast.unparse(node.args)}) -> {ast.unparse(node.returns)}"
        assert re.sub(r"\s", "", stub) == re.sub(r"\s", "", runtime)

    def test_every_runtime_function_has_a_stub(self):
        native_function = type(zembric.zembric)
        runtime = set()
        for module in (zembric._util, zembric._app, zembric._launcher):
            for name, value in vars(module).items():
                if type(value) is native_function and value.__module__ == module.__name__:
                    runtime.add((module.__name__, name))
                elif isinstance(value, type) and value.__module__ == module.__name__:
                    runtime.update((module.__name__, f"{name}.{member}") for member, item in vars(value).items()
                                   if type(item) is native_function or isinstance(item, property))
        stubbed = {(module, path) for module, path, _, _ in STUB_FUNCTIONS}
        assert runtime == stubbed, f"{STUBS.relative_to(ROOT)} and the module differ: {sorted(runtime ^ stubbed)}"


@needs_mypy
class TestMypy:
    def test_stubtest_finds_nothing(self, site_dir):
        result = run_mypy_module("mypy.stubtest", ["zembric"], site_dir)
        assert result.returncode == 0, (f"{STUBS.relative_to(ROOT)} and the module differ:\n"
                                        f"{result.stdout}{result.stderr}")

    @static_check
    @pytest.mark.parametrize("kind", ["usage", "examples"])
    def test_scripts_type_check(self, kind, site_dir, mypy_cache):
        more = []
        if kind == "usage":
            files, flags = [FIXTURES / "usage.py"], ["--strict"]
        else:
            files, flags = sorted((ROOT / "examples").rglob("*.py")), ["--check-untyped-defs"]
            if not files:
                pytest.skip("no examples/")
            more = [ROOT / "testkit" / "src"]  # the sample project's tests use the test kit
        result = run_mypy(files, flags, site_dir, mypy_cache, *more)
        assert result.returncode == 0, result.stdout + result.stderr

    @static_check
    def test_wrong_calls_are_flagged_each_on_its_line(self, site_dir, mypy_cache):
        fixture = FIXTURES / "wrong_calls.py"
        expected = {(number, match[1]) for number, line in enumerate(fixture.read_text().splitlines(), 1)
                    if (match := re.search(r"# error: ([\w-]+)$", line))}
        assert len(expected) > 10
        result = run_mypy([fixture], ["--strict"], site_dir, mypy_cache)
        assert result.returncode == 1, result.stdout + result.stderr
        found = {(int(match[1]), match[2])
                 for match in re.finditer(r"^[^:\n]+:(\d+): error: .*\[([\w-]+)\]$", result.stdout, re.M)}
        assert found == expected, result.stdout
