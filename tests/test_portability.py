"""What the built shared objects need from the system that loads them.

Audited for both builds: the one for this machine and the one for the device (32-bit ARM,
hard-float). tools/test names them in ZEMBRIC_NATIVE_OBJECT and ZEMBRIC_ARMHF_OBJECT; without
those, the object under test stands in for its own kind. The figures (highest glibc version
needed, stripped size) are printed at the end of the run.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

# The oldest C library the device build must load on: glibc 2.28 (manylinux_2_28).
GLIBC_FLOOR = (2, 28)
# The device has little flash to spare.
ARMHF_STRIPPED_LIMIT = 64 * 1024
ARMHF_TRIPLE = "arm-linux-gnueabihf"


def running_kind() -> str:
    return "armhf" if sysconfig.get_config_var("EXT_SUFFIX").endswith(
        f"-{ARMHF_TRIPLE}.so") else "native"


def object_of(kind: str, module_file: Path) -> Path:
    given = os.environ.get(f"ZEMBRIC_{kind.upper()}_OBJECT")
    if given:
        path = Path(given)
    elif kind == running_kind():
        path = module_file
    else:
        pytest.skip(f"no {kind} object given (tools/test sets ZEMBRIC_{kind.upper()}_OBJECT)")
    assert path.is_file(), path
    return path


@pytest.fixture(params=["native", "armhf"])
def built(request, module_file) -> tuple[str, Path]:
    return request.param, object_of(request.param, module_file)


def readelf(*args: str) -> str:
    # readelf reads every ELF machine, unlike the rest of binutils.
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def test_armhf_object_passes_floats_in_vfp_registers(module_file):
    path = object_of("armhf", module_file)
    attributes = readelf("-A", str(path))
    assert "Tag_ABI_VFP_args: VFP registers" in attributes
    assert re.search(r"Machine:\s+ARM$", readelf("-h", str(path)), re.M)


def test_only_the_module_init_function_is_exported(built):
    _, path = built
    defined = set()
    for line in readelf("--dyn-syms", str(path)).splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0].endswith(":") and fields[6] != "UND" \
                and fields[4] in ("GLOBAL", "WEAK", "UNIQUE"):
            defined.add(fields[7].split("@")[0])
    assert defined == {"PyInit_zembric"}


def test_only_the_c_library_is_needed(built):
    _, path = built
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", readelf("-d", str(path)))
    assert "libc.so.6" in needed
    assert all(name == "libc.so.6" or name.startswith("ld-linux") for name in needed), needed


def test_glibc_versions_needed(built, figures):
    kind, path = built
    needs = readelf("-V", str(path))
    # Only the C library's versions: no C++ runtime or libgcc versions.
    files = set(re.findall(r"File: (\S+)", needs))
    assert files <= {"libc.so.6"}, files
    versions = {tuple(map(int, v.split("."))) for v in re.findall(r"Name: GLIBC_([0-9.]+)", needs)}
    assert versions
    highest = max(versions)
    newer = sorted(".".join(map(str, v)) for v in versions if v > GLIBC_FLOOR)
    figures.append(f"{kind}: highest glibc version needed: GLIBC_{'.'.join(map(str, highest))}")
    if kind == "armhf":
        symbols = [line for line in readelf("--dyn-syms", str(path)).splitlines()
                   if any(f"@GLIBC_{v} " in line + " " for v in newer)]
        assert not newer, f"needs glibc newer than 2.28: {newer}\n" + "\n".join(symbols)


def test_stripped_size(built, figures, tmp_path):
    kind, path = built
    strip = f"{ARMHF_TRIPLE}-strip" if kind == "armhf" else "strip"
    if not shutil.which(strip):
        pytest.fail(f"{strip} is missing (tools/armhf-sysroot installs it)")
    stripped = tmp_path / path.name
    subprocess.run([strip, "-o", str(stripped), str(path)], check=True)
    size = stripped.stat().st_size
    figures.append(f"{kind}: {path.name}: {size} bytes stripped ({size / 1024:.1f} KiB)")
    if kind == "armhf":
        assert size < ARMHF_STRIPPED_LIMIT


def test_the_running_interpreter_loaded_the_object_of_its_own_kind(module_file):
    # Guards the two runs of tools/test against testing the same object twice.
    kind = running_kind()
    given = os.environ.get(f"ZEMBRIC_{kind.upper()}_OBJECT")
    if given:
        assert module_file.resolve() == Path(given).resolve()
    assert module_file.name.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    assert (kind == "armhf") == (os.uname().machine.startswith("arm") and sys.maxsize < 2**32)
