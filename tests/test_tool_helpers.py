"""The shell helpers of the project's tools (tools/lib/common.sh) that meet a fresh machine:
Debian's packages asked for at once and installed after the package lists are read, and the
progress of long steps. apt, dpkg and the interpreters are stand-ins on PATH here; the stage
`fresh` of tools/test runs the real ones in fresh Debian roots."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
COMMON = ROOT / "tools" / "lib" / "common.sh"

pytestmark = pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_EMULATED")),
                                reason="the tools run on the build machine")


class Machine:
    """A directory of stand-ins that come first on PATH: `id -u` answers UID, dpkg knows the
    packages in `installed`, apt-get writes each call to calls.log (and, after an update, leaves
    the package lists that apt-config names), apt-cache offers the packages in `offered` (and
    reads another name as a pattern, as apt does, that finds some other package), cmake says
    VERSION, and no interpreter of the machine's is found."""

    def __init__(self, tmp_path: Path, *, uid: int = 0, installed: tuple[str, ...] = (),
                 offered: tuple[str, ...] = (), cmake: str = "3.31.6", lists: bool = True):
        self.bin = tmp_path / "bin"
        self.lists = tmp_path / "lists"
        self.calls = tmp_path / "calls.log"
        self.home = tmp_path / "home"
        for directory in (self.bin, self.lists, self.home):
            directory.mkdir()
        if lists:
            (self.lists / "deb.example_debian_dists_x_main_binary-amd64_Packages").write_text("")
        stand_ins = {
            "id": f'[ "$1" = -u ] && echo {uid} || exec /usr/bin/id "$@"',
            "dpkg-query": f'for p; do :; done; case " {" ".join(installed)} " in *" $p "*) '
                          f'echo "install ok installed";; *) exit 1;; esac',
            "apt-config": f"echo \"lists='{self.lists}/'\"",
            "apt-get": f'echo "$*" >>{self.calls}\n'
                       f'[ "$1" != update ] || : >{self.lists}/deb.example_debian_dists_x_main_binary-amd64_Packages',
            # A name that no package has is read as a pattern, which finds some other package.
            "apt-cache": f'case " {" ".join(offered)} " in *" $2 "*) printf "%s:\\n  Candidate: 1.0-1\\n" "$2";; '
                         f'*) printf "postgresql-plpython3-15:\\n  Candidate: 15.20-0\\n";; esac',
            "cmake": f'echo "cmake version {cmake}"',
            "pyenv": "exit 1",
        }
        # The machine's own interpreters stand aside: what apt offers decides.
        stand_ins.update({f"python{version}": "exit 1" for version in ("3.13", "3.14", "3.15")})
        for name, body in stand_ins.items():
            program = self.bin / name
            program.write_text(f"#!/bin/sh\n{body}\n")
            program.chmod(0o755)

    def run(self, script: str, **env: str) -> subprocess.CompletedProcess[str]:
        """SCRIPT in bash, after common.sh, with only /usr/bin and /bin after the stand-ins."""
        environment = {"PATH": f"{self.bin}:/usr/bin:/bin", "HOME": str(self.home),
                       "XDG_CACHE_HOME": str(self.home / "cache"), **env}
        return subprocess.run(["bash", "-c", f"set -euo pipefail; . {COMMON}; {script}"],
                              capture_output=True, text=True, env=environment, timeout=60)

    def apt_calls(self) -> list[str]:
        return self.calls.read_text().splitlines() if self.calls.exists() else []


def test_a_user_who_is_not_root_is_told_every_missing_package_in_one_command(tmp_path):
    machine = Machine(tmp_path, uid=1000, installed=("make",))
    result = machine.run("need_debs cmake g++ make cmake valgrind")
    assert result.returncode == 1
    commands = [line.strip() for line in result.stderr.splitlines() if "apt-get install" in line]
    assert commands == ["apt-get update && apt-get install cmake g++ valgrind"], result.stderr
    assert machine.apt_calls() == []


@pytest.mark.parametrize("lists, calls", [
    (False, ["update -q", "install -y -q cmake g++"]),
    (True, ["install -y -q cmake g++"]),
], ids=["a fresh machine", "package lists read before"])
def test_root_reads_the_package_lists_before_the_first_install(tmp_path, lists, calls):
    """A fresh machine has none: apt would not know the packages ("Unable to locate")."""
    machine = Machine(tmp_path, lists=lists)
    result = machine.run("need_debs cmake g++")
    assert result.returncode == 0, result.stderr
    assert machine.apt_calls() == calls


@pytest.mark.parametrize("needs, cmake, offered, expected", [
    # The machine's CMake serves from 3.25 on; its own Debian interpreter, where apt offers
    # it, comes with its headers and venv; else tools/debian-python fetches one.
    ("demo", "3.31.6", ("python3.13",), "g++ make python3.13-dev python3.13-venv util-linux"),
    ("demo", "3.24.2", (), "binutils cmake g++ make patchelf util-linux"),
    ("test native-3.14 debug", "4.1.0", ("python3.13", "python3.14"),
     "binutils g++ gdb make patchelf python3.13-dev python3.13-venv python3.14-dev python3.14-venv "
     "shellcheck util-linux valgrind"),
    ("armhf-3.15 kit-aarch64", "3.25.1", (),
     "binutils-aarch64-linux-gnu binutils-arm-linux-gnueabihf g++-aarch64-linux-gnu g++-arm-linux-gnueabihf "
     "qemu-user-static"),
], ids=["demo, trixie", "demo, an old cmake and no apt interpreter", "test stages, versions", "cross stages"])
def test_the_packages_of_several_needs_are_named_once_for_the_machine(tmp_path, needs, cmake, offered, expected):
    machine = Machine(tmp_path, offered=offered, cmake=cmake)
    result = machine.run(f"debs_for {needs}")
    assert (result.returncode, result.stdout.strip()) == (0, expected), result.stderr


def test_a_need_that_the_table_does_not_know_is_refused(tmp_path):
    """Taken for a package's name, it would be asked of apt as one."""
    result = Machine(tmp_path).run("debs_for native nativ")
    assert result.returncode != 0
    assert "no entry for nativ" in result.stderr


def heartbeats(stderr: str, what: str) -> list[int]:
    return [int(seconds) for seconds in re.findall(rf"^\S+: {re.escape(what)}: still going, (\d+) s so far$",
                                                   stderr, re.M)]


def test_a_long_quiet_step_says_what_goes_on_and_for_how_long(tmp_path):
    log = tmp_path / "step.log"
    result = Machine(tmp_path).run(f"quietly --what 'the wheel' {log} sh -c 'echo built; sleep 3.2'",
                                   ZEMBRIC_HEARTBEAT="1")
    assert result.returncode == 0, result.stderr
    assert "built" not in result.stdout + result.stderr
    assert log.read_text() == "built\n"
    beats = heartbeats(result.stderr, f"the wheel (its output: {log})")
    assert len(beats) >= 2 and beats == sorted(beats), result.stderr


def test_a_failed_quiet_step_shows_its_output_and_fails(tmp_path):
    log = tmp_path / "step.log"
    result = Machine(tmp_path).run(f"quietly {log} sh -c 'echo broken >&2; exit 3'")
    assert result.returncode != 0
    assert "broken\n" in result.stderr and str(log) in result.stderr


def test_a_heartbeat_returns_the_status_of_its_command(tmp_path):
    result = Machine(tmp_path).run("heartbeat waiting sh -c 'exit 7' || echo $?")
    assert result.stdout == "7\n"
