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
from pathlib import Path

import pytest

import vocabulary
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
        problems = []
        for module, path in sorted(runtime - stubbed):
            entry, owner = DECLARED.get(f"{module}.{path}"), path.rpartition(".")[0]
            line = f"`{entry.stub}`" if entry else f"a declaration of {path}, as the module has it"
            problems.append(f"{stub_file(f'{module}.{path}')}: add {line}{f' to class {owner}' if owner else ''}")
        problems += [f"{stub_file(f'{module}.{path}')}: remove {path}, which the module does not have"
                     for module, path in sorted(stubbed - runtime)]
        assert not problems, "\n".join(problems)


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
# The public members, as the twin declares them (tests/vocabulary.py), by dotted path.
DECLARED = {entry.member.path: entry for entry in vocabulary.declared().values()}


def stub_file(path: str) -> str:
    """The stub file that declares the dotted `path`, for a message."""
    module = max((module for module in STUB_FILES.values() if path == module or path.startswith(module + ".")),
                 key=len)
    file = next(file for file, name in STUB_FILES.items() if name == module)
    return f"{STUBS.relative_to(ROOT)}/{file}"


def words(run: tuple) -> str:
    """A run of the tool in the docstrings' and the reference's words: the sub-command, its
    options ("--start") and NAME for the handle's name."""
    return " ".join("NAME" if word is vocabulary.OPERAND else word for word in run)


def runs_of(entry: vocabulary.Declared) -> set[str]:
    return {words(run) for run in entry.invocations}


# What the control tool is asked, as the docstrings and the reference write it: text in
# backticks that begins with a sub-command, one the package runs or any word with a hyphen
# (one it no longer runs), then its options and NAME.
INVOCATION = re.compile(r"`((?:%s|[a-z]+(?:-[a-z]+)+)(?![\w-])[^`]*)`"
                        % "|".join(map(re.escape, vocabulary.sub_commands())))


def what_to_say(entry: vocabulary.Declared) -> str:
    """What a member's docstring says, for a message."""
    runs = ", ".join(f"`{run}`" for run in sorted(runs_of(entry)))
    raised = ", ".join(f"`{name}`" for name in entry.raised)
    return (f"names what it runs ({runs or 'nothing of its own'}), what it returns and what it raises"
            f"{f' ({raised})' if raised else ''}")


def naming(named: set[str], runs: set[str], raised: list[str], text: str) -> list[str]:
    """What `text` must add or drop to name exactly `runs`, and each of `raised`."""
    problems = [f"name `{run}`, which it runs" for run in sorted(runs - named)]
    problems += [f"drop `{run}`, which it does not run" for run in sorted(named - runs)]
    return problems + [f"name `{name}`, which it raises" for name in raised if name not in text]


class TestDocstrings:
    """The stubs carry the help an editor shows (the module itself has none): for each public
    name, the sub-command it runs, what it returns and what it raises, held to the twin's
    declaration (tests/vocabulary.py, which tests/test_vocabulary.py holds the module to)."""

    def test_the_stubs_are_read_whole(self):
        assert {f"{module}.{path}" for module, path, _, _ in STUB_FUNCTIONS} <= set(STUB_DOCSTRINGS)
        assert {"zembric", "zembric._app.App", "zembric._app.App.name", "zembric._launcher.api",
                "zembric._util.ZembricException"} <= set(STUB_DOCSTRINGS)

    @pytest.mark.parametrize("path", sorted(STUB_DOCSTRINGS))
    def test_every_public_name_has_a_docstring(self, path):
        entry = DECLARED.get(path)
        to_write = (f"under `{entry.stub}` a docstring that {what_to_say(entry)}" if entry
                    else f"a docstring for {path}, after its declaration")
        assert (STUB_DOCSTRINGS[path] or "").strip(), f"{stub_file(path)}: write {to_write}"

    @pytest.mark.parametrize("path", sorted({*DECLARED, *(f"{m}.{p}" for m, p, _, _ in STUB_FUNCTIONS)}))
    def test_a_docstring_names_what_the_member_runs_and_raises(self, path):
        file, entry = stub_file(path), DECLARED.get(path)
        assert entry, (f"{file}: declares {path}, which the twin (tests/twin/zembric_py) does not: "
                       f"nothing says what it runs")
        member = entry.member
        owner = member.qualname.rpartition(".")[0]
        assert path in STUB_DOCSTRINGS, (f"{file}: add `{entry.stub}`{f' to class {owner}' if owner else ''}, "
                                         f"with a docstring that {what_to_say(entry)}")
        docstring = STUB_DOCSTRINGS[path] or ""
        problems = naming(set(INVOCATION.findall(docstring)), runs_of(entry), entry.raised, docstring)
        assert not problems, f"{file}: the docstring of {member.qualname}: {'; '.join(problems)}"


REFERENCE = ROOT / "docs" / "reference.md"
# The reference's sections, by the public name in their heading (`zembric.App`,
# `zembric.apps`): the stub class whose members their rows describe. A heading that names no
# such class opens the runner's section, zembric._util.
SECTIONS = {f"zembric.{entry.member.owner}": f"{entry.member.module}.{entry.member.qualname.rpartition('.')[0]}"
            for entry in DECLARED.values() if entry.member.owner}
RUNNER = "zembric._util"


def read_reference() -> tuple[dict[str, tuple[int, tuple[str, ...]]], dict[str, int]]:
    """The rows of the reference's tables by the stub name they describe, each with its line
    (a member is told by its first cell: `app.start()`, `Launcher(name)`, `name in apps`,
    `apps[name]`); and the line of each section's heading."""
    rows, headings, section = {}, {}, None
    for number, line in enumerate(REFERENCE.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("## "):
            named = re.match(r"## `([\w.]+)`", line)
            section = SECTIONS.get(named[1]) if named else RUNNER
            headings.setdefault(section, number)
            continue
        cells = tuple(cell.strip() for cell in line.strip().strip("|").split("|"))
        if section is None or not line.startswith("| `") or len(cells) < 4:
            continue
        first = cells[0].strip("`")
        if section == RUNNER:
            member = first.removeprefix("zembric.").split("(")[0]
        elif " in " in first:
            member = "__contains__"
        elif "[" in first:
            member = "__getitem__"
        elif re.fullmatch(r"[A-Z]\w*\(.*\)", first):
            member = "__init__"
        else:
            member = first.split(".", 1)[1].split("(")[0]
        rows[f"{section}.{member}"] = (number, cells)
    return rows, headings


ROWS, HEADINGS = read_reference()


def reference_row(entry: vocabulary.Declared) -> str:
    """A row for a member, in the form of its section's table: operation, runs, returns,
    raises."""
    member = entry.member
    function = member.obj.fget if member.kind == "property" else member.obj
    parameters = [] if member.kind == "class" else list(inspect.signature(function).parameters.values())
    written = ", ".join(str(p.replace(annotation=p.empty)) for p in parameters[member.kind == "method":])
    receiver = member.owner and member.owner[:1].lower() + member.owner[1:]
    operation = {"__init__": f"{member.owner}({written})", "__contains__": f"name in {member.owner}",
                 "__getitem__": f"{member.owner}[name]"}.get(member.attribute)
    if member.owner is None:
        operation = f"zembric.{member.name}" + ("" if member.kind == "class" else f"({written})")
    elif operation is None:
        operation = f"{receiver}.{member.attribute}" + ("" if member.kind == "property" else f"({written})")
    runs = "; ".join(f"`{run}`" for run in sorted(runs_of(entry))) or "nothing"
    returns = "" if member.kind == "class" else f"`{entry.signature.rpartition(' -> ')[2]}`"
    return f"| `{operation}` | {runs} | {returns} | {', '.join(f'`{name}`' for name in entry.raised)} |"


class TestReference:
    """docs/reference.md says for each public name what the twin declares it runs (as its
    stub's docstring does), and has a row for every name."""

    def test_every_public_name_has_a_row_and_every_row_a_name(self):
        # Told by a section or by the opening table instead: the modules, the classes that
        # the sections are about and the catalogue instances.
        not_rows = {*STUB_FILES.values(), *SECTIONS.values(), "zembric._app.api", "zembric._launcher.api"}
        names = {*DECLARED, *STUB_DOCSTRINGS} - not_rows
        problems = []
        for path in sorted(names - set(ROWS), key=lambda path: (HEADINGS.get(path.rpartition(".")[0], 0), path)):
            section = path.rpartition(".")[0] if path.rpartition(".")[0] in HEADINGS else RUNNER
            heading = next((f"`{name}`" for name, stub_class in SECTIONS.items() if stub_class == section),
                           "the runner")
            entry = DECLARED.get(path)
            row = f"the row {reference_row(entry)}" if entry else f"a row for {path}, as its stub's docstring says"
            problems.append(f"docs/reference.md:{HEADINGS.get(section, 1)}: add to the table of {heading}'s "
                            f"section {row}")
        problems += [f"docs/reference.md:{ROWS[path][0]}: the row `{ROWS[path][1][0].strip('`')}` is of no public "
                     f"name ({path}): drop it, or declare the member in the twin (tests/twin/zembric_py)"
                     for path in sorted(set(ROWS) - names)]
        assert not problems, "\n".join(problems)

    @pytest.mark.parametrize("path", sorted(ROWS))
    def test_a_row_runs_what_the_member_runs(self, path):
        number, cells = ROWS[path]
        entry = DECLARED.get(path)
        runs = runs_of(entry) if entry else set(INVOCATION.findall(STUB_DOCSTRINGS.get(path) or ""))
        problems = naming(set(INVOCATION.findall(cells[1])), runs, [], cells[1])
        assert not problems, (f"docs/reference.md:{number}: the row `{cells[0].strip('`')}`, in Runs: "
                              f"{'; '.join(problems)}")
