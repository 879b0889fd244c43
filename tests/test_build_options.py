"""Warnings are errors in the project's own builds only.

A user's `pip install .` configures with the CMake definitions of pyproject.toml, and a plain
`cmake -S . -B build` with none: neither may compile with -Werror, or a newer compiler's new
warning refuses the install. ZEMBRIC_WERROR=ON (tools/test, bench/run, the presets) puts it
on every program: the module, the fake control tool and the simulated device. Each case
configures a build tree (no compiling) and reads its compile commands.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_EMULATED")),
                       reason="configures a build for this machine: the native run checks it"),
    pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_SANITIZER")),
                       reason="the compilers would run under the preloaded sanitizer runtime"),
    pytest.mark.skipif(shutil.which("cmake") is None, reason="no cmake (tools/test installs it)"),
]

# Where each program's sources live.
MODULE = "src/"
FAKE_TOOL = "tests/fake_tool.cpp"
SIMULATOR = "testkit/simulator/"


def pip_install_definitions(tmp_path: Path) -> list[str]:
    """What scikit-build-core hands CMake for a wheel, as far as the build files read it."""
    cmake = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]["cmake"]
    defines = {"SKBUILD": "2", "SKBUILD_PLATLIB_DIR": str(tmp_path / "platlib"),
               "CMAKE_BUILD_TYPE": cmake.get("build-type", "Release"),
               **{name: str(value) for name, value in cmake.get("define", {}).items()}}
    return [f"-D{name}={value}" for name, value in defines.items()] + cmake.get("args", [])


def werror_by_file(tmp_path: Path, definitions: list[str]) -> dict[str, bool]:
    build = tmp_path / "build"
    result = subprocess.run(
        ["cmake", "-S", ROOT, "-B", build, f"-DPython_EXECUTABLE={sys.executable}",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *definitions],
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    commands = json.loads((build / "compile_commands.json").read_text())
    return {os.path.relpath(entry["file"], ROOT): "-Werror" in entry["command"].split()
            for entry in commands}


@pytest.mark.parametrize("definitions, werror, programs", [
    pytest.param(pip_install_definitions, False, [MODULE], id="pip install"),
    pytest.param(lambda tmp_path: [], False, [MODULE, FAKE_TOOL, SIMULATOR], id="plain cmake"),
    pytest.param(lambda tmp_path: ["-DZEMBRIC_WERROR=ON"], True, [MODULE, FAKE_TOOL, SIMULATOR],
                 id="ZEMBRIC_WERROR=ON"),
])
def test_werror_only_where_the_projects_own_builds_ask_for_it(tmp_path, definitions, werror,
                                                              programs):
    found = werror_by_file(tmp_path, definitions(tmp_path))
    assert all(any(name.startswith(where) for name in found) for where in programs), sorted(found)
    assert sorted(name for name, has_it in found.items() if has_it != werror) == []
