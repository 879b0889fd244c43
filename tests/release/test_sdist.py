"""The release's source distribution is the whole project: every tracked file, as git has it.

Building, testing and benchmarking from an unpacked sdist need what a clone has (bench/run
needs bench/build_layers.py; the wheels are made by tools/dist), so nothing tracked is left
out but what LEFT_OUT names, and nothing untracked gets in but what the build backend adds.
"""

from __future__ import annotations

import stat
import subprocess
import tarfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Tracked files the sdist leaves out on purpose, each with the reason.
LEFT_OUT: dict[str, str] = {}
# Files the build backend adds.
ADDED = {"PKG-INFO": "the core metadata of the sdist"}


def tracked() -> dict[str, bool]:
    """Each tracked file, and whether git records it as executable."""
    listing = subprocess.run(["git", "ls-files", "-s", "-z"], cwd=ROOT, capture_output=True, text=True,
                             check=True).stdout
    files = {}
    for record in filter(None, listing.split("\0")):
        mode, _, rest = record.partition(" ")
        files[rest.split("\t", 1)[1]] = mode == "100755"
    return files


def members(sdist: Path, version: str) -> dict[str, tarfile.TarInfo]:
    top = f"zembric-{version}/"
    with tarfile.open(sdist) as archive:
        found = archive.getmembers()
    assert all(member.name.startswith(top) for member in found), [m.name for m in found if not m.name.startswith(top)]
    return {member.name.removeprefix(top): member for member in found if not member.isdir()}


def test_the_sdist_holds_every_tracked_file_and_nothing_else(sdist, version):
    files = tracked()
    inside = members(sdist, version)
    assert sorted(set(files) - set(inside)) == sorted(LEFT_OUT), "tracked files the sdist lacks"
    assert sorted(set(inside) - set(files)) == sorted(ADDED), "files in the sdist that git does not track"


def test_the_sdists_programs_stay_executable(sdist, version):
    """tools/ and bench/run are run by path: from an unpacked sdist too."""
    inside = members(sdist, version)
    executable = {name for name, mode in tracked().items() if mode and name in inside}
    assert executable, "git records no executable file"
    assert sorted(name for name in executable if not inside[name].mode & stat.S_IXUSR) == [], \
        "executable in git, not in the sdist"
