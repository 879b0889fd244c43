"""The type stubs (stubs/zembric-stubs): where an install puts them, that they describe the
module as it is, that mypy checks scripts against them, and that their docstrings (the help an
editor shows) and the API reference (docs/reference.md) say what each member runs.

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
import types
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


def stub_docstrings() -> dict[str, str | None]:
    """The docstring of each stub module, and of each class, function and declared attribute
    in them (the string after the declaration, as editors read it), by dotted path."""
    found = {}
    for file, module in STUB_FILES.items():
        tree = ast.parse((STUBS / file).read_text(), file)
        found[module] = ast.get_docstring(tree)
        scopes = [("", tree.body)] + [(node.name + ".", node.body) for node in tree.body
                                      if isinstance(node, ast.ClassDef)]
        for prefix, body in scopes:
            for index, node in enumerate(body):
                if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                    found[f"{module}.{prefix}{node.name}"] = ast.get_docstring(node)
                elif isinstance(node, ast.AnnAssign):
                    following = body[index + 1:index + 2]
                    text = (following[0].value.value if following and isinstance(following[0], ast.Expr)
                            and isinstance(following[0].value, ast.Constant) else None)
                    found[f"{module}.{prefix}{node.target.id}"] = text
    return found


STUB_DOCSTRINGS = stub_docstrings()

# What the control tool is asked, in the docstrings' words: the sub-command, "--start" where
# given, and NAME for the handle's name.
INVOCATION = re.compile(r"`((?:list-apps|list-running-apps|list-paused-apps|start-app|stop-app|pause-app"
                        r"|resume-app|list-launchers|status|start-launcher|stop-launcher|switch-launcher"
                        r"|is-current-launcher|is-enabled-launcher|is-active-launcher)\b[^`]*)`")


class TestDocstrings:
    """The stubs carry the help an editor shows (the module itself has none): for each public
    name, the sub-command it runs, what it returns and what it raises."""

    def test_the_stubs_are_read_whole(self):
        assert {f"{module}.{path}" for module, path, _, _ in STUB_FUNCTIONS} <= set(STUB_DOCSTRINGS)
        assert {"zembric", "zembric._app.App", "zembric._app.App.name", "zembric._launcher.api",
                "zembric._util.ZembricException"} <= set(STUB_DOCSTRINGS)

    @pytest.mark.parametrize("path", sorted(STUB_DOCSTRINGS))
    def test_every_public_name_has_a_docstring(self, path):
        assert (STUB_DOCSTRINGS[path] or "").strip(), f"{path} has no docstring in the stubs"

    @pytest.mark.parametrize("module, path, is_property, node", STUB_FUNCTIONS,
                             ids=[f"{m}.{p}" for m, p, _, _ in STUB_FUNCTIONS])
    def test_a_docstring_names_what_the_member_runs_and_raises(self, module, path, is_property, node, monkeypatch):
        docstring = STUB_DOCSTRINGS[f"{module}.{path}"] or ""
        if path == "zembric":
            pytest.skip("the runner runs whatever it is given")
        named = set(INVOCATION.findall(docstring))
        runs, raised = ToolRecorder.runs_of(module, path, monkeypatch)
        assert named == runs
        assert all(name in docstring for name in raised), (raised, docstring)


class ToolRecorder:
    """Stands in for `subprocess` in both modules that start the tool: records what it is
    asked, in the docstrings' words, and refuses every run while `refusing` is set."""

    def __init__(self):
        self.runs: set[str] = set()
        self.refusing = False

    def words(self, argv) -> str:
        return " ".join("NAME" if word == "alpha" else word for word in argv[1:])

    def run(self, argv, **_):
        self.runs.add(self.words(argv))
        listed = {"list-apps": "alpha\n", "list-running-apps": "alpha\n", "list-paused-apps": "alpha\n",
                  "list-launchers": "alpha\n", "status": "launcher ---> alpha <--\n"}
        return types.SimpleNamespace(returncode=1 if self.refusing else 0, stdout=listed.get(argv[1], ""),
                                     stderr="refused\n" if self.refusing else "")

    def call(self, argv, **_):
        self.runs.add(self.words(argv))
        return 1 if self.refusing else 0

    @classmethod
    def runs_of(cls, module: str, path: str, monkeypatch) -> tuple[set[str], set[str]]:
        """What the member runs, given each value of its flag; and the exceptions it raises
        when the tool refuses."""
        recorder = cls()
        monkeypatch.setattr(zembric._util, "subprocess", recorder)
        monkeypatch.setattr(zembric._launcher, "subprocess", recorder)
        owner_name, _, member = path.rpartition(".")
        owner = getattr(sys.modules[module], owner_name)
        target = {"App": lambda: owner("alpha"), "Launcher": lambda: owner("alpha"),
                  "API": lambda: owner()}[owner_name]

        def use(flag: bool) -> None:
            if member == "__init__":
                target()
            elif member == "__contains__":
                "alpha" in target()
            elif member == "__getitem__":
                target()["alpha"]
            elif isinstance(getattr(owner, member), property):
                getattr(target(), member)
            elif member == "switch":
                target().switch("alpha", flag)
            elif member == "enable":
                target().enable(flag)
            else:
                getattr(target(), member)()

        raised = set()
        for refusing in (False, True):
            recorder.refusing = refusing
            for flag in (False, True):
                try:
                    use(flag)
                except Exception as error:  # noqa: BLE001 - what the docstring must name
                    raised.add(type(error).__name__)
        return recorder.runs, raised


REFERENCE = ROOT / "docs" / "reference.md"
# The reference's sections, by the public name in their heading: the stub class they describe.
SECTIONS = {"zembric.App": "zembric._app.App", "zembric.apps": "zembric._app.API",
            "zembric.Launcher": "zembric._launcher.Launcher", "zembric.launchers": "zembric._launcher.API"}


def reference_rows() -> dict[str, tuple[str, ...]]:
    """The rows of the reference's tables by the stub name they describe: a member is told
    by its first cell (`app.start()`, `Launcher(name)`, `name in apps`, `apps[name]`)."""
    rows, section = {}, None
    for line in REFERENCE.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            named = re.match(r"## `([\w.]+)`", line)
            section = SECTIONS.get(named[1]) if named else "zembric._util"
            continue
        cells = tuple(cell.strip() for cell in line.strip().strip("|").split("|"))
        if section is None or not line.startswith("| `") or len(cells) < 4:
            continue
        first = cells[0].strip("`")
        if section == "zembric._util":
            member = first.removeprefix("zembric.").split("(")[0]
        elif " in " in first:
            member = "__contains__"
        elif "[" in first:
            member = "__getitem__"
        elif re.fullmatch(r"[A-Z]\w*\(.*\)", first):
            member = "__init__"
        else:
            member = first.split(".", 1)[1].split("(")[0]
        rows[f"{section}.{member}"] = cells
    return rows


class TestReference:
    """docs/reference.md says for each public name what its stub's docstring says: the same
    sub-commands, and a row for every name."""

    def test_every_public_name_has_a_row_and_every_row_a_name(self):
        # Told by a section or by the opening table instead: the modules, the classes that
        # the sections are about and the catalogue instances.
        not_rows = {*STUB_FILES.values(), *SECTIONS.values(), "zembric._app.api", "zembric._launcher.api"}
        assert set(reference_rows()) == set(STUB_DOCSTRINGS) - not_rows

    @pytest.mark.parametrize("path", sorted(reference_rows()))
    def test_a_row_runs_what_the_stub_says(self, path):
        runs = reference_rows()[path][1]
        assert set(INVOCATION.findall(runs)) == set(INVOCATION.findall(STUB_DOCSTRINGS[path] or "")), runs
