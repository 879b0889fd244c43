"""The Debian package through its life on a Debian system, and the documents' commands that
run on the device, as they are shown.

The package is installed as the integrator's guide shows it, installed again over itself,
upgraded to a later version, removed and purged. After each step dpkg's list of the package's
files, what importlib.metadata finds and the files in dist-packages agree; after the purge
nothing of the package is left anywhere, no __pycache__ included. Then each documented install that runs on
the device (a virtual environment's pip, the object copied) runs there, in a directory that
holds the release's files.

These install and remove packages on the system they run on: they run on the booted device
only, where tools/test-device names the release (ZEMBRIC_DEBIAN_RELEASE) and the package of a
later version (ZEMBRIC_DEBIAN_UPGRADE), as root.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "release"))
import documents  # noqa: E402  (tests/release/documents.py: the documents' install commands)

RELEASE = Path(os.environ.get("ZEMBRIC_DEBIAN_RELEASE", "/nonexistent"))
UPGRADE = Path(os.environ.get("ZEMBRIC_DEBIAN_UPGRADE", "/nonexistent"))
PACKAGE = "python3-zembric"
SITE = Path("/usr/lib/python3/dist-packages")
GUIDE = "docs/integrating.md"
pytestmark = pytest.mark.skipif(
    os.environ.get("ZEMBRIC_EMULATED") != "qemu-system-arm" or not RELEASE.is_dir() or os.getuid() != 0,
    reason="installs and removes packages: on the booted device only, as root (tools/test-device)")

# What changes on a system whatever is installed: apt's and dpkg's own state and logs, the
# kernel's file systems, scratch space, and where the tests run from.
VOLATILE = ("/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp", "/var/log", "/var/cache",
            "/var/lib/apt", "/srv", "/root", "/home")
DPKG_STATE = "/var/lib/dpkg"


def system_paths(*tops: str) -> set[str]:
    """Every path below TOPS (default: the whole system) that a package can leave behind; of
    dpkg's own state, its packages' files (/var/lib/dpkg/info)."""
    found = set()
    for start in tops or ("/",):
        for top, dirs, files in os.walk(start):
            if top.startswith(VOLATILE) or top.startswith(DPKG_STATE) and not top.startswith(f"{DPKG_STATE}/info"):
                dirs[:] = []
                continue
            found.update(os.path.join(top, name) for name in dirs + files)
    return found


def run(*command: str | Path, cwd: Path | None = None, env: dict | None = None) -> str:
    result = subprocess.run([str(word) for word in command], capture_output=True, text=True, cwd=cwd,
                            env={**os.environ, "DEBIAN_FRONTEND": "noninteractive", **(env or {})},
                            timeout=900)
    assert result.returncode == 0, f"{command} failed ({result.returncode}):\n{result.stdout}{result.stderr}"
    return result.stdout


def deb_version(deb: Path) -> str:
    return re.fullmatch(rf"{PACKAGE}_(.+)_armhf\.deb", deb.name)[1]


def dpkg_state() -> str:
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}${Version}", PACKAGE],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else "unknown"


# What a fresh interpreter finds: the distributions named zembric with their versions and
# folders, and the package's folder (its __file__ is nominal: zembric/__init__.py, beside
# which the object lies).
PROBE = """
import importlib.metadata as metadata, json, pathlib
found = sorted([d.version, str(d.locate_file(""))] for d in metadata.distributions(name="zembric"))
try:
    import zembric
except ImportError:
    where = None
else:
    where = str(pathlib.Path(zembric.__file__).parent.parent)
print(json.dumps([found, where]))
"""


def agree(step: str, version: str | None) -> None:
    """dpkg, importlib.metadata and dist-packages tell one story: the package at VERSION,
    or no package at all."""
    own = sorted(str(path) for path in SITE.rglob("*") if path.relative_to(SITE).parts[0].startswith("zembric"))
    found, where = json.loads(run(sys.executable, "-I", "-c", PROBE, cwd=Path("/")))
    if version is None:
        assert (own, found, where) == ([], [], None), step
        # Removed, dpkg may still know it by what a purge would take (configuration files);
        # the package has none, nor anything else.
        assert dpkg_state() == "unknown" or dpkg_state().startswith("rc "), step
        return
    assert dpkg_state() == f"ii {version}", step
    listed = sorted(line for line in run("dpkg", "-L", PACKAGE).splitlines()
                    if line.startswith(f"{SITE}/"))
    assert listed == own, f"{step}: dpkg -L and dist-packages differ"
    assert (found, where) == ([[version, str(SITE)]], str(SITE)), step
    # One module and one dist-info, the version's.
    assert [Path(path).name for path in own if path.endswith(".dist-info")] == [f"zembric-{version}.dist-info"], step
    assert [Path(path).name for path in own if path.endswith(".so")] == [
        "zembric" + sysconfig.get_config_var("EXT_SUFFIX")], step


def readme_deb_install() -> documents.Recipe:
    """The integrator's guide's install of the release's Debian package."""
    recipes, _ = documents.scan(ROOT, [GUIDE])
    found = [recipe for recipe in recipes if [install.kind for install in recipe.block.installs] == ["deb"]]
    assert len(found) == 1, [recipe.id for recipe in found]
    return found[0]


def test_the_package_installs_reinstalls_upgrades_and_leaves_nothing_once_purged(tmp_path):
    assert dpkg_state() == "unknown", "the package is installed already"
    before = system_paths()
    version, later = deb_version(next(RELEASE.glob(f"{PACKAGE}_*_armhf.deb"))), deb_version(UPGRADE)

    # As the guide shows it, in a folder that holds the release.
    recipe = readme_deb_install()
    run("bash", "-e", "-c", recipe.script({"rootfs": str(tmp_path / "rootfs")}), cwd=RELEASE)
    agree("install", version)

    run("apt-get", "install", "-y", "-q", "--reinstall", RELEASE / f"{PACKAGE}_{version}_armhf.deb")
    agree("reinstall", version)

    run("apt-get", "install", "-y", "-q", UPGRADE)
    agree(f"upgrade to {later}", later)

    run("apt-get", "remove", "-y", "-q", PACKAGE)
    agree("remove", None)

    # dpkg's word: apt knows no package that no archive serves and none installed.
    run("dpkg", "--purge", PACKAGE)
    agree("purge", None)
    assert dpkg_state() == "unknown"
    after = system_paths()
    assert sorted(after - before) == [], "left by the package"
    assert sorted(before - after) == [], "taken away by the package"


def markdown_documents() -> list[str]:
    """The tree's Markdown documents: git's, or on the device, where the tree is a copy of git's
    files, every one."""
    try:
        listed = subprocess.run(["git", "ls-files", "*.md"], cwd=ROOT, capture_output=True, text=True)
    except OSError:
        listed = None
    if listed is not None and listed.returncode == 0:
        return listed.stdout.split()
    return sorted(str(path.relative_to(ROOT)) for path in ROOT.rglob("*.md"))


def on_device() -> list[list[documents.Recipe]]:
    """The documents' installs that run on the device, those that are the same commands (a
    comment apart) together."""
    alike: dict[tuple, list[documents.Recipe]] = {}
    for recipe in documents.scan(ROOT, markdown_documents())[0]:
        if recipe.on_device:
            commands = tuple(tuple(documents.words(command.text)) for command in recipe.setup + recipe.block.commands)
            alike.setdefault(commands, []).append(recipe)
    return list(alike.values())


ON_DEVICE = on_device()
# Where an install on the device goes: the interpreter's folders, and what a pip or a venv adds.
PYTHON_DIRS = ("/usr/local", "/usr/lib/python3", "/usr/lib/python3.13", "/usr/bin", "/etc")


def interpreter(recipe: documents.Recipe, work: Path, home: Path) -> str:
    """The interpreter a recipe installs for: the one that runs its pip, or the device's own
    python3.13, whose folder a copy goes to."""
    for command in recipe.block.commands:
        for argv in documents.simple_commands(command.text):
            program = str(home) + argv[0][1:] if argv[0].startswith("~/") else argv[0]
            if "/" in program:
                program = str(work / program)
            if "pip" in argv and "install" in argv and re.fullmatch(r".*python[0-9.]*", program):
                return program
            if re.fullmatch(r".*/pip[0-9.]*", program) and argv[1:2] == ["install"]:
                return str(Path(program).parent / "python")
    return "python3.13"


def test_the_documents_show_installs_that_run_on_the_device():
    assert [recipe.id for alike in ON_DEVICE for recipe in alike if recipe.block.document == GUIDE]


@pytest.mark.parametrize("alike", ON_DEVICE, ids=["+".join(recipe.id for recipe in alike) for alike in ON_DEVICE])
def test_a_documented_install_on_the_device_works_as_shown(alike, tmp_path):
    """In a folder that holds the device's files of the release, with a home of its own; what
    it installed outside these is taken away after."""
    recipe = alike[0]
    work, home = tmp_path / "release", tmp_path / "home"
    shutil.copytree(RELEASE, work)
    home.mkdir()
    env = {**os.environ, "HOME": str(home)}
    before = system_paths(*PYTHON_DIRS)
    try:
        result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", recipe.script({"rootfs": str(tmp_path)})],
                                cwd=work, env=env, capture_output=True, text=True, timeout=900)
        assert result.returncode == 0, f"{recipe.id}:\n{result.stdout}{result.stderr}"
        python = interpreter(recipe, work, home)
        probe = subprocess.run([python, "-I", "-c", PROBE], cwd=work, env=env, capture_output=True, text=True)
        assert probe.returncode == 0, probe.stderr
        found, where = json.loads(probe.stdout)
        platlib = subprocess.run([python, "-I", "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                                 cwd=work, capture_output=True, text=True).stdout.strip()
        assert where is not None and Path(where).resolve() == Path(platlib).resolve(), (python, where, platlib)
        if any(install.kind == "pip" for install in recipe.block.installs):
            assert found == [[deb_version(next(RELEASE.glob(f"{PACKAGE}_*_armhf.deb"))), where]]
    finally:
        for path in sorted(system_paths(*PYTHON_DIRS) - before, reverse=True):
            (os.rmdir if os.path.isdir(path) and not os.path.islink(path) else os.unlink)(path)
