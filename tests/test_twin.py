"""The plain-Python twin (tests/twin) as the behaviour tests use it: loaded beside the native
package without taking its place, and in a fresh interpreter only when asked for. And the
Python each module body's file opens with, which is the twin's text, abbreviated."""

from __future__ import annotations

import ast
import sys
import types
from pathlib import Path

import pytest

import twin
from conftest import run_python

ROOT = Path(__file__).resolve().parent.parent
SUBMODULES = ["_app", "_launcher", "_util"]


def test_the_twin_is_loaded_beside_the_native_package(native, twin_package):
    assert sys.modules["zembric"] is native
    assert all(sys.modules[f"zembric.{name}"] is getattr(native, name) for name in SUBMODULES)
    assert twin.Finder not in sys.meta_path
    assert type(twin_package.zembric) is types.FunctionType and type(native.zembric) is not types.FunctionType
    for name in SUBMODULES:
        module = getattr(twin_package, name)
        assert module.__name__ == f"zembric.{name}" and Path(module.__file__).parent == twin.SOURCE
        assert module.zembric is twin_package.zembric  # its own runner, not the native one


def test_the_twin_runs_exactly_where_asked(zembric, implementation):
    """In the process (the `zembric` fixture) and in a fresh interpreter (`run_python`)."""
    twin_asked = implementation == "twin"
    assert (type(zembric.zembric) is types.FunctionType) is twin_asked
    result = run_python("""
        import types, zembric
        print(type(zembric.zembric) is types.FunctionType, type(zembric._app.App.start) is types.FunctionType)
    """, implementation=implementation)
    assert result.stdout == f"{twin_asked} {twin_asked}\n"


# --- The Python a module body's file opens with ------------------------------------------------

BODIES = {
    "src/package/package.cpp": "__init__.py",
    "src/apps/app.cpp": "_app.py",
    "src/launchers/launcher.cpp": "_launcher.py",
    "src/bridge/util.cpp": "_util.py",
}


def opening_python(source: Path) -> ast.Module:
    """The Python in the comment that a module body's file opens with: its lines indented by
    four, which a `# ... alike` comment may abbreviate."""
    comment = source.read_text().split("*/", 1)[0]
    return ast.parse("\n".join(line[4:] for line in comment.splitlines() if line.startswith("    ")))


def statements(body: list[ast.stmt]) -> list:
    """Each statement as text; a class as its header and its members, each as text."""
    found = []
    for node in body:
        if isinstance(node, ast.ClassDef):
            header = ast.dump(ast.ClassDef(name=node.name, bases=node.bases, keywords=node.keywords, body=[],
                                           decorator_list=node.decorator_list, type_params=[]))
            found.append((header, [ast.dump(member) for member in node.body]))
        else:
            found.append(ast.dump(node))
    return found


def in_order(part: list, whole: list) -> bool:
    """Whether `part` is `whole` with some of its elements left out."""
    rest = iter(whole)
    return all(any(element == candidate for candidate in rest) for element in part)


@pytest.mark.parametrize("source, twin_file", BODIES.items())
def test_each_module_body_opens_with_the_twins_python(source, twin_file):
    """The comment's statements are the twin's, in its order, some left out; so are the members
    of each class it shows."""
    shown = statements(opening_python(ROOT / source).body)
    full = statements(ast.parse((twin.SOURCE / twin_file).read_text()).body)
    assert shown, source
    classes = dict(element for element in full if isinstance(element, tuple))
    assert in_order([element if isinstance(element, str) else element[0] for element in shown],
                    [element if isinstance(element, str) else element[0] for element in full]), source
    for element in shown:
        if isinstance(element, tuple):
            header, members = element
            assert members and in_order(members, classes[header]), (source, header)
