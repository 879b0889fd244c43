"""What the release and the staged install are made of, short of building them.

- tools/lib/check_wheel.py, with which tools/dist refuses a wheel whose shared objects or
  programs are of another machine than its platform tag says: against wheels made here,
  holding no more of an ELF file than its header.
- Where `cmake --install` puts the module: where the target interpreter looks. Each case
  configures a build tree (no compiling) and reads its install script.

tools/test builds the real release with tools/dist and tests what it installs.
"""

from __future__ import annotations

import importlib.util
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("check_wheel", ROOT / "tools" / "lib" / "check_wheel.py")
check_wheel = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_wheel)

native_configure = pytest.mark.skipif(
    bool(os.environ.get("ZEMBRIC_EMULATED") or os.environ.get("ZEMBRIC_SANITIZER")),
    reason="configures builds on this machine: the native run checks it")


# --- The machine of a wheel's objects ----------------------------------------------------

def elf_header(bits: int, order: str, machine: int, flags: int = 0) -> bytes:
    """An ELF header of a shared object, with zeros where nothing here reads."""
    prefix = "<" if order == "little" else ">"
    ident = b"\x7fELF" + bytes([{32: 1, 64: 2}[bits], {"little": 1, "big": 2}[order], 1]) + bytes(9)
    if bits == 32:
        rest = struct.pack(prefix + "HHIIIIIHHHHHH", 3, machine, 1, 0, 0, 0, flags, 52, 0, 0, 0, 0, 0)
    else:
        rest = struct.pack(prefix + "HHIQQQIHHHHHH", 3, machine, 1, 0, 0, 0, flags, 64, 0, 0, 0, 0, 0)
    return ident + rest


X86_64 = elf_header(64, "little", 62)
ARM_HARD = elf_header(32, "little", 40, 0x05000400)  # EABI 5, hard-float
ARM_SOFT = elf_header(32, "little", 40, 0x05000200)  # EABI 5, soft-float
AARCH64 = elf_header(64, "little", 183)
X86_64_SO = "zembric.cpython-313-x86_64-linux-gnu.so"
ARM_SO = "zembric.cpython-313-arm-linux-gnueabihf.so"


def make_wheel(directory: Path, platform: str, files: dict[str, bytes]) -> str:
    path = directory / f"zembric-0.1.0-cp313-cp313-{platform}.whl"
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in files.items():
            archive.writestr(name, data)
        archive.writestr("zembric-0.1.0.dist-info/WHEEL", "Wheel-Version: 1.0\n")
    return str(path)


@pytest.mark.parametrize("platform, files, fault", [
    pytest.param("manylinux_2_17_x86_64", {X86_64_SO: X86_64}, None, id="x86_64"),
    pytest.param("manylinux_2_17_armv7l", {ARM_SO: ARM_HARD}, None, id="armv7l"),
    pytest.param("manylinux_2_17_armv7l.manylinux2014_armv7l", {ARM_SO: ARM_HARD}, None,
                 id="armv7l, two tags"),
    pytest.param("any", {"zembric-stubs/__init__.pyi": b""}, None, id="any, no object"),
    pytest.param("linux_armv7l", {ARM_SO: X86_64}, r"is x86_64 .*, but the wheel is tagged armv7l",
                 id="x86_64 object, armv7l tag"),
    pytest.param("linux_x86_64", {ARM_SO: ARM_HARD}, r"is armv7l .*, but the wheel is tagged x86_64",
                 id="armv7l object, x86_64 tag"),
    pytest.param("manylinux_2_17_armv7l", {ARM_SO: ARM_SOFT},
                 r"soft-float calling convention, but the wheel is tagged armv7l", id="soft-float object"),
    pytest.param("manylinux_2_17_armv7l", {ARM_SO: AARCH64}, r"is aarch64 .*, but the wheel is tagged armv7l",
                 id="64-bit ARM object"),
    pytest.param("manylinux_2_17_x86_64.manylinux_2_17_armv7l", {X86_64_SO: X86_64}, r"tagged armv7l",
                 id="one of two tags wrong"),
    pytest.param("manylinux_2_17_armv7l", {X86_64_SO: ARM_HARD}, r"lacks the suffix of armv7l",
                 id="another machine's suffix"),
    pytest.param("manylinux_2_17_x86_64", {X86_64_SO: b"not an object"}, r"not an ELF file", id="not ELF"),
    pytest.param("any", {X86_64_SO: X86_64}, r"tagged 'any' but holds the ELF file", id="any, an object"),
    pytest.param("manylinux_2_17_aarch64", {"zembric_testkit/zembric-sim": AARCH64}, None,
                 id="aarch64 program"),
    pytest.param("manylinux_2_5_x86_64", {"zembric_testkit/zembric-sim": AARCH64},
                 r"zembric_testkit/zembric-sim is aarch64 .*, but the wheel is tagged x86_64",
                 id="aarch64 program, x86_64 tag"),
    pytest.param("any", {"zembric_testkit/zembric-sim": X86_64}, r"tagged 'any' but holds the ELF file "
                 r"zembric_testkit/zembric-sim", id="any, a program"),
    pytest.param("linux_sparc", {X86_64_SO: X86_64}, r"unknown platform tag 'linux_sparc'", id="unknown tag"),
])
def test_a_wheel_holds_objects_of_the_machine_its_tag_names(tmp_path, platform, files, fault):
    wheel = make_wheel(tmp_path, platform, files)
    result = subprocess.run([sys.executable, ROOT / "tools" / "lib" / "check_wheel.py", wheel],
                            capture_output=True, text=True)
    if fault is None:
        assert (result.returncode, result.stderr) == (0, "")
    else:
        assert result.returncode == 1
        assert re.search(fault, result.stderr), result.stderr


def test_the_running_objects_machine_is_known(module_file):
    """The mapping holds the machine this suite runs on (native, and armv7l emulated)."""
    arch, what = check_wheel.elf_architecture(module_file.read_bytes()[:64])
    assert arch is not None, what
    assert module_file.name.endswith(f"-{check_wheel.ARCHITECTURES[arch][3]}.so")


# --- Where the staged install puts the module -------------------------------------------

def armhf_sysroot() -> Path | None:
    given = os.environ.get("ZEMBRIC_ARMHF_SYSROOT")
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "zembric" / "armhf-sysroot-3.13"
    for path in filter(None, [given and Path(given), cache]):
        if (path / "usr/include/python3.13/Python.h").is_file():
            return path
    return None


def install_destination(build: Path) -> str:
    """Where cmake_install.cmake puts the module, relative to the install prefix."""
    script = (build / "cmake_install.cmake").read_text()
    found = re.findall(r'DESTINATION "\$\{CMAKE_INSTALL_PREFIX\}/([^"]+)" TYPE MODULE', script)
    assert len(found) == 1, script
    return found[0]


def configure(build: Path, *args: str) -> None:
    result = subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DZEMBRIC_TEST_TOOLS=OFF",
                             "-DZEMBRIC_SIMULATOR=OFF", *args], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


# What the sysroot's sysconfig says of its schemes: Debian's patch adds deb_system.
DEBIAN_SYSCONFIG = "_INSTALL_SCHEMES = {\n    'deb_system': {},\n    'posix_prefix': {},\n}\n"
UPSTREAM_SYSCONFIG = "_INSTALL_SCHEMES = {\n    'posix_prefix': {},\n}\n"


@native_configure
@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("arm-linux-gnueabihf-g++") is None,
                    reason="needs cmake and the cross compiler (tools/test installs them)")
@pytest.mark.parametrize("sysconfig_text, args, expected", [
    (DEBIAN_SYSCONFIG, [], "lib/python3/dist-packages"),
    (UPSTREAM_SYSCONFIG, [], "lib/python3.13/site-packages"),
    (None, [], "lib/python3.13/site-packages"),
    (DEBIAN_SYSCONFIG, ["-DZEMBRIC_INSTALL_DIR=lib/firmware/python"], "lib/firmware/python"),
], ids=["Debian", "upstream", "no interpreter to read", "overridden"])
def test_a_cross_build_installs_where_the_sysroots_interpreter_looks(tmp_path, sysconfig_text, args, expected):
    real = armhf_sysroot()
    if real is None:
        pytest.skip("no armhf sysroot (tools/armhf-sysroot makes it)")
    # A sysroot of the interpreter's headers and, where given, its sysconfig.
    sysroot = tmp_path / "sysroot"
    (sysroot / "usr/include").mkdir(parents=True)
    (sysroot / "usr/include/python3.13").symlink_to(real / "usr/include/python3.13")
    if sysconfig_text is not None:
        (sysroot / "usr/lib/python3.13/sysconfig").mkdir(parents=True)
        (sysroot / "usr/lib/python3.13/sysconfig/__init__.py").write_text(sysconfig_text)
    configure(tmp_path / "build", "--toolchain", str(ROOT / "cmake/armhf-toolchain.cmake"),
              f"-DZEMBRIC_ARMHF_SYSROOT={sysroot}", *args)
    assert install_destination(tmp_path / "build") == expected


@native_configure
@pytest.mark.skipif(shutil.which("cmake") is None, reason="no cmake (tools/test installs it)")
def test_a_native_build_installs_into_the_interpreters_platlib(tmp_path):
    configure(tmp_path / "build", f"-DPython_EXECUTABLE={sys.executable}")
    scheme = "deb_system" if "deb_system" in sysconfig.get_scheme_names() else sysconfig.get_default_scheme()
    cache = (tmp_path / "build" / "CMakeCache.txt").read_text()
    prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", cache, re.M)[1]
    assert Path(prefix) / install_destination(tmp_path / "build") == Path(sysconfig.get_path("platlib", scheme))
