"""The end of tools/test's summary: each failing test of each failed stage, and the command
that runs that test again alone, in its stage.

    failures.py ROOT COMMAND STAGE=JUNIT-DIR...

ROOT is the checkout; COMMAND is tools/test as the user types it from where the run started
(tools/test from the top, else its full path), and the test ids are given the same way. A
stage's JUnit directory holds one XML file per pytest run of the stage. A test's id is its
file, relative to ROOT, and its name: pytest's node id. The file comes from the test case's
`file` (junit_family=xunit1) or, where there is none, from its dotted class name, the longest
prefix of which that names a module of the tree. A run whose node ids are relative to a
folder of the tree rather than to its top (the test kit's, run from copies) names that folder
as its suite's name (-o junit_suite_name=testkit/tests).

A stage that failed without a failing test in its XML (a build, an install, a sanitizer
report, a pytest that died) is named with the command that runs the whole stage again.
"""

from __future__ import annotations

import os
import re
import shlex
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path


def quoted(word: str) -> str:
    return word if re.fullmatch(r"[\w@%+=:,./-]+", word) else shlex.quote(word)


def module_path(root: Path, base: str, dotted: list[str]) -> tuple[str, list[str]] | None:
    """The tree's module that the longest prefix of a dotted name names, and what follows it."""
    for end in range(len(dotted), 0, -1):
        path = os.path.join(base, *dotted[:end]) + ".py"
        if (root / path).is_file():
            return path, dotted[end:]
    return None


def node_id(root: Path, base: str, case: ElementTree.Element) -> str:
    name = case.get("name", "")
    classname = case.get("classname", "")
    if not classname:  # a module or folder that could not be collected, by its dotted name
        found = module_path(root, base, name.split("."))
        folder = os.path.join(base, *name.split("."))
        return found[0] if found else folder if (root / folder).is_dir() else name
    dotted = classname.split(".")
    found = module_path(root, base, dotted)
    if found is None and case.get("file"):  # a module this tree does not have
        file = case.get("file")
        found = os.path.join(base, file), dotted[len(Path(file).with_suffix("").parts):]
    if found is None:
        return f"{classname}::{name}"
    path, classes = found
    return "::".join([path, *classes, name])


def failing(root: Path, directory: Path) -> list[str]:
    ids: list[str] = []
    for report in sorted(directory.glob("*.xml")):
        try:
            tree = ElementTree.parse(report)
        except (ElementTree.ParseError, OSError) as error:
            print(f"  ({report}: {error})")
            continue
        for suite in tree.iter("testsuite"):
            base = suite.get("name", "pytest")
            base = "" if base == "pytest" else base.strip("/")
            for case in suite.iter("testcase"):
                if case.find("failure") is not None or case.find("error") is not None:
                    test = node_id(root, base, case)
                    if test not in ids:
                        ids.append(test)
    return ids


def main() -> int:
    root = Path(sys.argv[1]).resolve()
    command = sys.argv[2]
    here = os.path.realpath(os.getcwd()) == str(root)
    width = max((len(arg.partition("=")[0]) for arg in sys.argv[3:]), default=0)
    print("\n== Failed, and how to run each alone:")
    for arg in sys.argv[3:]:
        stage, _, directory = arg.partition("=")
        again = f"ZEMBRIC_STAGES={quoted(stage)} {quoted(command)}"
        tests = failing(root, Path(directory)) if Path(directory).is_dir() else []
        if not tests:
            print(f"{stage:<{width}}  the stage (no failing test named; see build/test/logs/{stage}.log)")
            print(f"{'':<{width}}  {again}")
        for test in tests:
            shown = test if here else str(root / test)
            print(f"{stage:<{width}}  {test}")
            print(f"{'':<{width}}  {again} {quoted(shown)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
