"""The interpreters the package supports are named alike wherever they are named: the tools
that find and fetch them (tools/lib/common.sh), the package metadata (pyproject.toml), and the
interpreter running the tests is one of them."""

from __future__ import annotations

import re
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def tools_versions() -> list[str]:
    text = (ROOT / "tools" / "lib" / "common.sh").read_text()
    return re.search(r"^pythons=\(([^)]*)\)", text, re.M)[1].split()


def test_metadata_names_the_versions_the_tools_support():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    classified = [c.rsplit(" :: ", 1)[1] for c in project["classifiers"]
                  if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)]
    versions = tools_versions()
    assert classified == versions
    oldest, newest = versions[0], versions[-1]
    following = f"3.{int(newest.split('.')[1]) + 1}"
    assert project["requires-python"] == f">={oldest},<{following}"


def test_the_running_interpreter_is_supported():
    assert f"{sys.version_info.major}.{sys.version_info.minor}" in tools_versions()
