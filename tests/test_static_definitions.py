"""A native function keeps a pointer to its definition (rt::FunctionDef), and a class's
functions to the members of its table, for the life of the process: make_function and
rt::ClassDef take them as rt::StaticRef and rt::StaticSpan, which only an object with static
storage converts to. The compiler holds that: each case compiles a use of the module's headers
(syntax and semantics only, no object made)."""

from __future__ import annotations

import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
COMPILER = shutil.which("g++") or shutil.which("c++")

pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_EMULATED")),
                       reason="compiles for this machine: the native run checks it"),
    pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_SANITIZER")),
                       reason="the compiler would run under the preloaded sanitizer runtime"),
    pytest.mark.skipif(COMPILER is None, reason="no C++ compiler (tools/test installs g++)"),
]

SOURCE = """
#include "runtime/classes.hpp"
using namespace zembric::rt;
PyObject* body(Function&, PyObject* const*, Py_ssize_t) noexcept {{ return nullptr; }}
{definitions}
Ref made(PyObject* globals) {{
    {statements}
}}
"""

DEF = '{.name = "f", .impl = body}'
MEMBERS = '{method({.name = "g", .impl = body})}'
CLASS = '{.name = "C", .members = members}'

CASES = {
    "function at namespace scope": (f"constexpr FunctionDef def = {DEF};",
                                    "return make_function(def, globals, nullptr);", True),
    "static local function": ("", f"static constexpr FunctionDef def = {DEF};\n"
                                  "return make_function(def, globals, nullptr);", True),
    "local function": ("", f"const FunctionDef def = {DEF};\nreturn make_function(def, globals, nullptr);", False),
    "temporary function": ("", f"return make_function(FunctionDef{DEF}, globals, nullptr);", False),
    "members at namespace scope": (f"constexpr Member members[] = {MEMBERS};",
                                   f"return make_class({CLASS}, globals);", True),
    "local members": ("", f"const Member members[] = {MEMBERS};\nreturn make_class({CLASS}, globals);", False),
}


@pytest.mark.parametrize("definitions, statements, compiles", CASES.values(), ids=CASES.keys())
def test_only_definitions_with_static_storage_are_taken(tmp_path, definitions, statements, compiles):
    source = tmp_path / "use.cpp"
    source.write_text(SOURCE.format(definitions=definitions, statements=statements))
    result = subprocess.run([COMPILER, "-std=c++20", "-fsyntax-only", "-I", ROOT / "src",
                             "-I", sysconfig.get_paths()["include"], source],
                            capture_output=True, text=True, timeout=300)
    assert (result.returncode == 0) == compiles, result.stderr
    if not compiles:
        assert "is not a constant expression" in result.stderr, result.stderr
