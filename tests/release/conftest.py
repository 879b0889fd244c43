"""The release under test: tools/dist's output directory, named by ZEMBRIC_RELEASE.

tools/test-release runs these tests inside tools/sandbox; the suite's own stages leave this
directory out (tests/conftest.py).
"""

from __future__ import annotations

import os
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def pytest_configure(config):
    if not os.environ.get("ZEMBRIC_RELEASE"):
        pytest.exit("tests/release needs a release: run it through tools/test-release DIST-DIR", returncode=2)


@pytest.fixture(scope="session")
def release() -> Path:
    path = Path(os.environ["ZEMBRIC_RELEASE"]).resolve()
    assert (path / "SHA256SUMS").is_file(), f"{path} holds no release made by tools/dist"
    return path


@pytest.fixture(scope="session")
def sdist(release) -> Path:
    (found,) = release.glob("zembric-*.tar.gz")
    return found


@pytest.fixture(scope="session")
def version(sdist) -> str:
    return sdist.name.removeprefix("zembric-").removesuffix(".tar.gz")


@pytest.fixture(scope="session")
def source(sdist, tmp_path_factory) -> Path:
    """The sdist, unpacked once: each recipe works in a copy of it."""
    directory = tmp_path_factory.mktemp("sdist")
    with tarfile.open(sdist) as archive:
        archive.extractall(directory, filter="tar")
    (tree,) = directory.iterdir()
    return tree


@pytest.fixture(scope="session")
def objects(release) -> dict[str, bytes]:
    """Every extension module the release holds, by file name: in its wheels, and beside them."""
    found = {path.name: path.read_bytes() for path in release.glob("*.so")}
    for wheel in release.glob("zembric-*.whl"):
        with zipfile.ZipFile(wheel) as archive:
            for name in archive.namelist():
                if name.endswith(".so") and "/" not in name:
                    found.setdefault(name, archive.read(name))
                    assert found[name] == archive.read(name), f"two objects named {name} in the release"
    return found


@pytest.fixture(scope="session")
def sysroot() -> Path:
    """The device's interpreter for the commands run on the device: tools/armhf-sysroot's."""
    given = os.environ.get("ZEMBRIC_ARMHF_SYSROOT")
    path = Path(given) if given else Path(subprocess.run(
        [ROOT / "tools" / "armhf-sysroot"], check=True, capture_output=True, text=True).stdout.strip())
    assert (path / "usr/bin/python3.13").is_file(), path
    return path


@pytest.fixture(scope="session")
def pip_wheel(tmp_path_factory) -> Path:
    """pip, for the device's virtual environments: Debian's venv there has no ensurepip."""
    directory = tmp_path_factory.mktemp("pip")
    subprocess.run([sys.executable, "-m", "pip", "download", "--disable-pip-version-check", "--no-deps",
                    "--only-binary", ":all:", "-d", directory, "pip"], check=True, capture_output=True)
    (found,) = directory.glob("pip-*.whl")
    return found
