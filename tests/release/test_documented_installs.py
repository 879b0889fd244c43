"""Every install command that the tracked Markdown documents show works on the release.

Each recipe (documents.py) runs in a fresh copy of the sdist's tree whose dist/ is the
release, as a reader who ran tools/dist has it, with a fresh virtual environment's
`python3.13` first on PATH; a recipe that makes a virtual environment of its own installs
there. Below a heading that says "on the device", that interpreter is the
device's (Debian's armhf CPython 3.13 under qemu-arm-static, pip in its venv), and the
release's files lie in the working directory too, as copied to the device; a staged install's
image root is a fresh copy of the armhf sysroot. Then what the recipe installed must be
there: the package imported from that environment, the release's own object byte for byte,
its version, the kit's pytest plugin; a staged object where the image's interpreter looks.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import documents

ROOT = Path(__file__).resolve().parents[2]

DOCUMENTS = subprocess.run(["git", "ls-files", "*.md"], cwd=ROOT, capture_output=True, text=True,
                           check=True).stdout.split()
RECIPES, PROBLEMS = documents.scan(ROOT, DOCUMENTS)

# What an environment has of the named distributions, run by that environment's interpreter
# isolated from the working directory and the caller's variables (-I), writing nothing (-B).
# Arguments: [--path DIR] NAME...
PROBE = r"""
import importlib, importlib.metadata as metadata, json, sys, sysconfig
from pathlib import Path
args = sys.argv[1:]
if args[:1] == ["--path"]:
    sys.path.insert(0, args[1])
    args = args[2:]
found = {"platlib": sysconfig.get_path("platlib"), "path": sys.path}
for name in args:
    entry = found[name] = {}
    try:
        module = importlib.import_module(name.replace("-", "_"))
    except ImportError as error:
        entry["error"] = repr(error)
    else:
        # The package's __file__ is nominal (zembric/__init__.py): the object lies beside that folder.
        entry["file"] = str(Path(module.__file__).parent.parent / ("zembric" + sysconfig.get_config_var("EXT_SUFFIX"))
                            if name == "zembric" else module.__file__)
    try:
        entry["version"] = metadata.version(name)
    except metadata.PackageNotFoundError:
        entry["version"] = None
    entry["plugins"] = sorted(point.name for point in metadata.entry_points(group="pytest11"))
print(json.dumps(found))
"""


def test_every_install_the_documents_show_is_in_a_recipe_that_runs():
    assert PROBLEMS == []
    # A scan that finds nothing would let every document drift: the guides and the
    # description install, here or on the device.
    for document in ("docs/integrating.md", "docs/scripts.md", "DESCRIPTION.md"):
        assert any(recipe.block.document == document and (recipe.deferred is None or recipe.on_device)
                   for recipe in RECIPES), document


# A file of the release by name: a wheel or an sdist of either distribution, a Debian package.
RELEASE_FILE = re.compile(r"(?:python3-zembric(?:-dbgsym)?_[^\s`'\"/]+\.deb"
                          r"|zembric(?:[-_]testkit)?-[0-9][^\s`'\"/]*\.(?:whl|tar\.gz))")


def braces(word: str) -> list[str]:
    """A shell's brace expansion of one word: a{1,2}b{x,y} -> a1bx a1by a2bx a2by."""
    found = re.search(r"\{([^{}]*,[^{}]*)\}", word)
    if not found:
        return [word]
    return [expanded for choice in found[1].split(",")
            for expanded in braces(word[:found.start()] + choice + word[found.end():])]


def test_every_release_file_the_documents_name_is_in_the_release(release):
    """A deferred install (a .deb) runs elsewhere, and a file named in prose runs nowhere: the
    names themselves must still be the release's, or a reader copies a name that is not there."""
    held = {path.name for path in release.iterdir()}
    named = {(document, name) for document in DOCUMENTS
             for match in RELEASE_FILE.findall((ROOT / document).read_text(encoding="utf-8"))
             if "<" not in match for name in braces(match)}
    assert any(name.endswith(".deb") for _, name in named)
    assert sorted((document, name) for document, name in named if name not in held) == []


class Environment:
    """Where one recipe runs: its tree, its interpreter, its image root."""

    def __init__(self, work: Path, recipe: documents.Recipe, source: Path, release: Path,
                 sysroot: Path, pip_wheel: Path):
        self.work, self.device = work, recipe.device
        self.tree = work / "tree"
        shutil.copytree(source, self.tree, symlinks=True)
        (self.tree / "dist").symlink_to(release, target_is_directory=True)
        self.venv = work / "venv"
        self.bin = work / "bin"
        self.bin.mkdir()
        self.env = {name: value for name, value in os.environ.items()
                    if name.startswith("PIP_") or name.lower().endswith("_proxy")
                    or name in ("HOME", "XDG_CACHE_HOME")}
        self.env.update(PATH=f"{self.bin}:{os.environ['PATH']}", LANG="C.UTF-8",
                        TMPDIR=str(work), PIP_DISABLE_PIP_VERSION_CHECK="1",
                        CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL",
                                                                  str(os.cpu_count() or 2)))
        if self.device:
            # The release's files, as copied to the device.
            for path in release.iterdir():
                (self.tree / path.name).symlink_to(path)
            self.env["QEMU_LD_PREFIX"] = str(sysroot)
            self.run(["qemu-arm-static", sysroot / "usr/bin/python3.13", "-m", "venv", "--without-pip", self.venv])
            self.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index",
                      "--no-deps", "--target", self.venv / "lib/python3.13/site-packages", pip_wheel])
            interpreter = f'exec qemu-arm-static "{self.venv}/bin/python3.13"'
            for name, command in [("python3.13", interpreter), ("python3", interpreter), ("python", interpreter),
                                  ("pip", f"{interpreter} -m pip"), ("pip3", f"{interpreter} -m pip")]:
                (self.bin / name).write_text(f'#!/bin/sh\n{command} "$@"\n')
                (self.bin / name).chmod(0o755)
            self.python = self.bin / "python3.13"
        else:
            self.run([sys.executable, "-m", "venv", self.venv])
            self.env["PATH"] = f"{self.venv / 'bin'}:{self.env['PATH']}"
            self.python = self.venv / "bin/python3.13"
        if recipe.venv:
            # The recipe installs into the virtual environment it makes, below its tree.
            made = self.tree / recipe.venv / "bin" / "python3.13"
            self.python = made
            if self.device:
                self.python = self.bin / "venv-python3.13"
                self.python.write_text(f'#!/bin/sh\nexec qemu-arm-static "{made}" "$@"\n')
                self.python.chmod(0o755)
        self.rootfs = work / "rootfs"
        if any(install.kind == "stage" for install in recipe.block.installs):
            # Hard links: the staged files are new, so the shared sysroot is never written.
            if subprocess.run(["cp", "-al", sysroot, self.rootfs]).returncode != 0:
                shutil.rmtree(self.rootfs, ignore_errors=True)
                shutil.copytree(sysroot, self.rootfs, symlinks=True)

    def run(self, argv: list) -> None:
        result = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=900)
        assert result.returncode == 0, f"{argv} failed:\n{result.stdout}{result.stderr}"

    def probe(self, python: list, *names: str, path: str | None = None, env: dict | None = None) -> dict:
        extra = ["--path", path] if path else []
        result = subprocess.run([*python, "-I", "-B", "-c", PROBE, *extra, *names], cwd=self.work,
                                env=env or self.env, capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)


@pytest.mark.parametrize("recipe", RECIPES, ids=[recipe.id for recipe in RECIPES])
def test_a_documented_install_works_on_the_release(recipe, tmp_path, release, source, version, objects,
                                                   sysroot, pip_wheel):
    if recipe.deferred:
        pytest.skip(f"{recipe.id}: {recipe.deferred}")
    environment = Environment(tmp_path, recipe, source, release, sysroot, pip_wheel)
    script = recipe.script({"rootfs": str(environment.rootfs)})
    result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=environment.tree,
                            env=environment.env, capture_output=True, text=True, timeout=1800)
    assert result.returncode == 0, (f"{recipe.id} failed (exit status {result.returncode}):\n{script}\n"
                                    f"{result.stdout}{result.stderr}")

    installs = recipe.block.installs
    names = sorted({name for install in installs for name in install.names})
    if names:
        found = environment.probe([environment.python], *names)
        platlib = Path(found["platlib"]).resolve()
        for name in names:
            entry = found[name]
            assert "error" not in entry, f"{name} does not import after {recipe.id}: {entry['error']}"
            assert Path(entry["file"]).resolve().parent in (platlib, platlib / name.replace("-", "_")), \
                f"{name} was imported from {entry['file']}, not from the environment's {platlib}"
            by_pip = any(install.kind == "pip" and name in install.names for install in installs)
            if by_pip:
                assert entry["version"] == version, f"pip installed {name} {entry['version']}, not the release's"
            if name == "zembric":
                installed = Path(entry["file"])
                assert installed.read_bytes() == objects.get(installed.name), \
                    f"{installed} is not the release's {installed.name}"
                if by_pip:
                    assert (installed.parent / "zembric-stubs" / "__init__.pyi").is_file()
            else:
                assert "zembric_testkit" in entry["plugins"], entry["plugins"]

    if any(install.kind == "stage" for install in installs):
        check_staged(environment)
    for install in installs:
        if install.kind == "image":
            check_image(environment.tree / install.target, version)


def check_image(tarball: Path, version: str) -> None:
    """The image's root holds the module where Debian's python3 looks, installed by dpkg."""
    listed = subprocess.run(["tar", "-tf", tarball], capture_output=True, text=True, check=True).stdout.split()
    assert "./usr/lib/python3/dist-packages/zembric.cpython-313-arm-linux-gnueabihf.so" in listed
    status = subprocess.run(["tar", "-xOf", tarball, "./var/lib/dpkg/status"], capture_output=True, text=True,
                            check=True).stdout
    entry = next(entry for entry in status.split("\n\n") if entry.startswith("Package: python3-zembric\n"))
    assert "Status: install ok installed\n" in entry and f"\nVersion: {version}\n" in entry, entry


def check_staged(environment: Environment) -> None:
    """The staged object lies where the image's interpreter looks, with its stubs, and loads."""
    root = environment.rootfs
    staged = sorted(root.rglob("zembric.cpython-*.so"))
    assert len(staged) == 1, staged
    (module,) = staged
    directory = "/" + str(module.parent.relative_to(root))
    python = ["qemu-arm-static", root / "usr/bin/python3.13"]
    env = {**environment.env, "QEMU_LD_PREFIX": str(root)}
    searched = {"/" + str(Path(entry).relative_to(root)) for entry in environment.probe(python, env=env)["path"]
                if Path(entry).is_relative_to(root)}
    # An image whose interpreter is built upstream's way (Buildroot, Yocto) searches
    # lib/python3.X/site-packages below its prefix; this root's Debian one is its stand-in there.
    upstream = "/usr/lib/python3.{}/site-packages".format(re.search(r"\.cpython-3(\d+)", module.name)[1])
    assert directory in searched or directory == upstream, \
        f"staged into {directory}, where the image's interpreter does not look ({sorted(searched)})"
    found = environment.probe(python, "zembric", env=env, path=None if directory in searched else str(root) + directory)
    entry = found["zembric"]
    assert "error" not in entry, entry["error"]
    assert Path(entry["file"]).resolve() == module.resolve()
    assert (module.parent / "zembric-stubs" / "__init__.pyi").is_file()
