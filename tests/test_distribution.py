"""The package as Python's packaging tools know it once installed: importlib.metadata, `pip
show` and `pip uninstall`, whichever way it came (the wheel by pip, `cmake --install`, the
Debian package by dpkg).

In tools/test's installed stages the installation under test is checked; against a build
tree, what `cmake --install` stages from it into a scratch directory (conftest's site_dir).
pip is the interpreter's own, or the wheel that ZEMBRIC_PIP names for an interpreter without
one. Uninstalling is tried on a copy of the installation, never on the one under test.
"""

from __future__ import annotations

import base64
import hashlib
import importlib.metadata
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

from conftest import ROOT

PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
INSTALLED = bool(os.environ.get("ZEMBRIC_INSTALLED"))

# Nothing here loads the object: the plain runs check it, the installed ones above all.
pytestmark = pytest.mark.skipif(
    bool(os.environ.get("ZEMBRIC_SANITIZER")) or hasattr(sys, "gettotalrefcount"),
    reason="packaging metadata, the same under the sanitizers and the debug interpreter")


@pytest.fixture(scope="module")
def dist_info(site_dir, module_file) -> Path:
    found = sorted(site_dir.glob("zembric-*.dist-info"))
    if not found and (site_dir / module_file.name).is_symlink():
        pytest.skip("the module was not built by CMake here, so nothing installs it")
    assert [path.name for path in found] == [f"zembric-{PROJECT['version']}.dist-info"]
    return found[0]


def installer(dist_info: Path) -> str:
    return (dist_info / "INSTALLER").read_text().strip()


def package_files(site: Path, dist_info: Path, module: str) -> set[str]:
    """Every file of the package, relative to its installation directory."""
    files = {module}
    for directory in (site / "zembric-stubs", dist_info):
        files |= {path.relative_to(site).as_posix() for path in directory.rglob("*") if path.is_file()}
    return files


def test_importlib_metadata_knows_the_package(site_dir, dist_info, module_file):
    (found,) = importlib.metadata.distributions(name="zembric", path=[str(site_dir)])
    assert found.version == PROJECT["version"]
    assert (found.metadata["Name"], found.metadata["Summary"]) == (PROJECT["name"], PROJECT["description"])
    assert Path(found.locate_file(module_file.name)).is_file()
    if INSTALLED:
        # As a script on the device asks it: through sys.path, of the installation under test.
        assert importlib.metadata.version("zembric") == PROJECT["version"]
        assert Path(importlib.metadata.distribution("zembric").locate_file("")).resolve() == site_dir.resolve()


def test_the_record_holds_every_file_of_the_package_with_its_hash_and_size(site_dir, dist_info, module_file):
    (found,) = importlib.metadata.distributions(name="zembric", path=[str(site_dir)])
    if installer(dist_info) == "debian":
        # dpkg's list of the package's files is its record: dh_python3 drops RECORD.
        assert found.files is None
        return
    recorded = {path.as_posix(): path for path in found.files}
    assert set(recorded) == package_files(site_dir, dist_info, module_file.name)
    for name, path in recorded.items():
        if name == f"{dist_info.name}/RECORD":
            assert (path.hash, path.size) == (None, None)
            continue
        data = (site_dir / name).read_bytes()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert (path.hash.mode, path.hash.value, path.size) == ("sha256", digest, len(data)), name


@pytest.fixture
def pip(tmp_path, dist_info) -> str:
    """A sys.path entry that holds pip and nothing else."""
    if os.environ.get("ZEMBRIC_EMULATED") and installer(dist_info) == "pip":
        pytest.skip("what pip installed itself: the run on the native wheel asks pip, which is slow emulated")
    wheel = os.environ.get("ZEMBRIC_PIP")
    if wheel:
        return wheel
    found = importlib.util.find_spec("pip")
    if found is None:
        if INSTALLED:
            pytest.fail("this interpreter has no pip: name a wheel of pip in ZEMBRIC_PIP (tools/test does)")
        pytest.skip("this interpreter has no pip, and ZEMBRIC_PIP names none")
    alone = tmp_path / "pip-alone"
    alone.mkdir()
    (alone / "pip").symlink_to(Path(found.origin).parent)
    return str(alone)


def run_pip(python: str, path: list[str], *args: str, flags: tuple[str, ...] = ()) -> subprocess.CompletedProcess:
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path), "PIP_DISABLE_PIP_VERSION_CHECK": "1",
           "PIP_NO_INPUT": "1", "PIP_ROOT_USER_ACTION": "ignore", "PIP_CONFIG_FILE": os.devnull}
    return subprocess.run([python, *flags, "-m", "pip", *args], capture_output=True, text=True, env=env,
                          timeout=300)


def test_pip_show_knows_the_package(site_dir, dist_info, pip, module_file):
    result = run_pip(sys.executable, [str(site_dir), pip], "show", "--files", "zembric")
    assert result.returncode == 0, result.stdout + result.stderr
    fields = dict(re.findall(r"^([A-Za-z-]+): ?(.*)$", result.stdout, re.M))
    assert (fields["Name"], fields["Version"]) == (PROJECT["name"], PROJECT["version"])
    assert Path(fields["Location"]).resolve() == site_dir.resolve()
    if installer(dist_info) != "debian":
        assert f"  {module_file.name}\n" in result.stdout


def test_pip_uninstall_removes_the_package_and_nothing_else(site_dir, dist_info, pip, tmp_path, module_file):
    """On a copy: the package's files and a bystander's. The base interpreter runs pip without
    site, so that the copy is the only zembric it sees and counts as its own environment's."""
    copy = tmp_path / "site"
    for name in package_files(site_dir, dist_info, module_file.name):
        (copy / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(site_dir / name, copy / name)
    (copy / "bystander").mkdir()
    (copy / "bystander" / "__init__.py").write_text("")
    (copy / "zembric_notes.txt").write_text("not the package's\n")
    before = sorted(path.relative_to(copy).as_posix() for path in copy.rglob("*"))

    python = getattr(sys, "_base_executable", sys.executable)
    result = run_pip(python, [str(copy), pip], "uninstall", "--yes", "--break-system-packages", "zembric",
                     flags=("-S",))
    left = sorted(path.relative_to(copy).as_posix() for path in copy.rglob("*"))

    if installer(dist_info) == "debian":
        # What dpkg installed, dpkg removes: pip refuses, and says who installed it.
        assert result.returncode != 0
        assert "installed by debian" in result.stdout + result.stderr, result.stdout + result.stderr
        assert left == before
    else:
        assert result.returncode == 0, result.stdout + result.stderr
        assert left == ["bystander", "bystander/__init__.py", "zembric_notes.txt"]
