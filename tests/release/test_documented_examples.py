"""Every Python example that the tracked Markdown documents show runs as shown.

Each runs against the simulated device as `tools/demo` runs a script: in tools/sandbox, the
simulator standing at /opt/bin/zembric, a fresh demo device for each example. The package is
the release's, installed with its test kit into one virtual environment, as a script writer
installs them; the simulator is the one the kit's wheel carries. A block with test functions
is a pytest module, run by pytest with the kit's fixture. A script must end with status 0 and
print nothing on its standard error.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import documents

ROOT = Path(__file__).resolve().parents[2]
SANDBOX = ROOT / "tools" / "sandbox"

DOCUMENTS = subprocess.run(["git", "ls-files", "*.md"], cwd=ROOT, capture_output=True, text=True,
                           check=True).stdout.split()


def scan() -> tuple[list[documents.Example], list[str]]:
    found, problems = [], []
    for document in DOCUMENTS:
        more, wrong = documents.examples(document, (ROOT / document).read_text(encoding="utf-8"))
        found += more
        problems += wrong
    return found, problems


EXAMPLES, PROBLEMS = scan()


def test_every_example_is_read_and_each_one_left_out_says_why():
    assert PROBLEMS == []
    # The README's example is the first thing a reader runs; the description's is the index's.
    for document in ("README.md", "DESCRIPTION.md", "docs/scripts.md", "docs/reference.md"):
        assert any(example.document == document and not example.not_run for example in EXAMPLES), document
    for example in EXAMPLES:
        if example.directory:
            assert (ROOT / example.directory).is_dir(), f"{example.id}: no directory {example.directory}"


@pytest.fixture(scope="session")
def environment(release, tmp_path_factory) -> dict[str, Path]:
    """A virtual environment with the release's zembric and zembric-testkit, and pytest."""
    venv = tmp_path_factory.mktemp("examples") / "venv"
    subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    python = venv / "bin" / "python"
    pip = [python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    for step in (["pytest"], ["--no-index", "--find-links", release, "zembric", "zembric-testkit"]):
        result = subprocess.run([*pip, *step], capture_output=True, text=True)
        assert result.returncode == 0, result.stdout + result.stderr
    found = subprocess.run([python, "-c", "import zembric_testkit, pathlib; "
                            "print(pathlib.Path(zembric_testkit.__file__).with_name('zembric-sim'))"],
                           capture_output=True, text=True, check=True).stdout.strip()
    return {"python": python, "simulator": Path(found)}


@pytest.mark.parametrize("example", EXAMPLES, ids=[example.id for example in EXAMPLES])
def test_a_documented_example_runs_as_shown(example, environment, tmp_path):
    if example.not_run:
        pytest.skip(f"{example.id}: {example.not_run}")
    work = tmp_path / "work"
    if example.directory:
        shutil.copytree(ROOT / example.directory, work, ignore=shutil.ignore_patterns("__pycache__"))
    else:
        work.mkdir()
    script = work / ("test_example_block.py" if example.is_test else "example_block.py")
    script.write_text(example.code, encoding="utf-8")
    command = ([environment["python"], "-m", "pytest", "-p", "no:cacheprovider", "-q", "--rootdir", work, script]
               if example.is_test else [environment["python"], script])
    env = {name: value for name, value in os.environ.items()
           if name not in ("PYTHONPATH", "ZEMBRIC_SIM_DIR", "PYTHONSTARTUP")}
    result = subprocess.run([SANDBOX, "--tool", environment["simulator"], "--", *command], cwd=work,
                            env={**env, "PYTHONDONTWRITEBYTECODE": "1"}, capture_output=True, text=True,
                            timeout=300)
    shown = f"{example.id}:\n{example.code}\n--- standard output\n{result.stdout}--- standard error\n{result.stderr}"
    assert result.returncode == 0, shown
    if not example.is_test:
        assert result.stderr == "", shown
