"""What the built shared objects need from the system that loads them.

Audited for each build: the one for this machine, the one for the device (32-bit ARM,
hard-float) and the one for 64-bit ARM (aarch64). tools/test names them in
ZEMBRIC_NATIVE_OBJECT, ZEMBRIC_ARMHF_OBJECT and ZEMBRIC_AARCH64_OBJECT; without those, the
object under test stands in for its own kind (the aarch64 one in the emulated run of its
wheel). The figures (highest glibc version needed, stripped size) are printed at the end of
the run.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

# The oldest C library each cross build must load on: glibc 2.28 for the device's
# (manylinux_2_28), 2.17 for aarch64 (manylinux_2_17, the tag of its wheel).
GLIBC_FLOOR = {"armhf": (2, 28), "aarch64": (2, 17)}
# The device has little flash to spare.
ARMHF_STRIPPED_LIMIT = 64 * 1024
ARMHF_TRIPLE = "arm-linux-gnueabihf"
# The GNU triplet of each cross build: its extension suffix and its binutils.
TRIPLES = {"armhf": ARMHF_TRIPLE, "aarch64": "aarch64-linux-gnu"}


def running_kind() -> str:
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    return next((kind for kind, triple in TRIPLES.items() if suffix.endswith(f"-{triple}.so")), "native")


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


@pytest.fixture(params=["native", "armhf", "aarch64"])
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
    figures.append(f"{kind}: highest glibc version needed: GLIBC_{'.'.join(map(str, highest))}")
    if kind in GLIBC_FLOOR:
        newer = sorted(".".join(map(str, v)) for v in versions if v > GLIBC_FLOOR[kind])
        symbols = [line for line in readelf("--dyn-syms", str(path)).splitlines()
                   if any(f"@GLIBC_{v} " in line + " " for v in newer)]
        floor = ".".join(map(str, GLIBC_FLOOR[kind]))
        assert not newer, f"needs glibc newer than {floor}: {newer}\n" + "\n".join(symbols)


def test_stripped_size(built, figures, tmp_path):
    kind, path = built
    strip = f"{TRIPLES[kind]}-strip" if kind in TRIPLES else "strip"
    if not shutil.which(strip):
        pytest.fail(f"{strip} is missing (tools/cross-sysroot installs it)")
    stripped = tmp_path / path.name
    subprocess.run([strip, "-o", str(stripped), str(path)], check=True)
    size = stripped.stat().st_size
    figures.append(f"{kind}: {path.name}: {size} bytes stripped ({size / 1024:.1f} KiB)")
    if kind == "armhf":
        assert size < ARMHF_STRIPPED_LIMIT


def test_the_running_interpreter_loaded_the_object_of_its_own_kind(module_file):
    # Guards the runs of tools/test against testing the same object twice.
    kind = running_kind()
    given = os.environ.get(f"ZEMBRIC_{kind.upper()}_OBJECT")
    if given:
        assert module_file.resolve() == Path(given).resolve()
    assert module_file.name.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    assert (kind == "armhf") == (os.uname().machine.startswith("arm") and sys.maxsize < 2**32)
    assert (kind == "aarch64") == (os.uname().machine == "aarch64")


# The oldest armhf C library that Debian's archive still serves: bullseye's glibc 2.31, where
# dlopen, dlsym and dladdr live in libdl (glibc 2.34 moved them into the C library). tools/test
# unpacks it and names its root in ZEMBRIC_GLIBC_FLOOR_ROOT. No CPython 3.13 runs on it, so a
# stand-in for the interpreter's process loads the object there.
FLOOR_ROOT = os.environ.get("ZEMBRIC_GLIBC_FLOOR_ROOT", "")
CROSS_CC = f"{ARMHF_TRIPLE}-gcc"

# Defines the interpreter's functions and data that the object uses (empty: nothing runs
# them), needs libdl as CPython's executable there does, loads the object with every symbol
# bound at once, and prints the file that dladdr names for the object's init function. Built
# without the start files, whose __libc_start_main is newer than 2.31, and with the first
# versions of the dl functions.
STANDIN = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
__asm__(".symver dlopen,dlopen@GLIBC_2.4");
__asm__(".symver dlsym,dlsym@GLIBC_2.4");
__asm__(".symver dladdr,dladdr@GLIBC_2.4");
__asm__(".symver dlerror,dlerror@GLIBC_2.4");

static void say(int fd, const char* text) {
    write(fd, text, strlen(text));
    write(fd, "\n", 1);
}

void _start(void) {
    void* object = dlopen(getenv("OBJECT"), RTLD_NOW | RTLD_GLOBAL);
    void* init = object ? dlsym(object, getenv("INIT")) : 0;
    Dl_info info;
    if (!init || !dladdr(init, &info) || !info.dli_fname) {
        say(2, dlerror());
        _exit(1);
    }
    say(1, info.dli_fname);
    _exit(0);
}
"""
# An object that needs glibc 2.34 (dlopen's version since then): what the check must refuse.
NEEDS_2_34 = "#include <dlfcn.h>\nvoid* PyInit_zembric(void) { return dlopen(0, RTLD_NOW); }\n"


def undefined_symbols(path: Path) -> list[str]:
    """The object's symbols that the interpreter must define: unversioned, not weak."""
    names = []
    for line in readelf("--dyn-syms", str(path)).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND" and fields[4] == "GLOBAL" and "@" not in fields[7]:
            names.append(fields[7])
    return names


def cross_compile(tmp_path: Path, output: str, sources: dict[str, str], *flags: str) -> Path:
    for name, text in sources.items():
        (tmp_path / name).write_text(text)
    result = subprocess.run([CROSS_CC, "-O1", "-o", output, *sources, *flags], cwd=tmp_path,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return tmp_path / output


@pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_EMULATED")), reason="runs qemu-arm-static itself")
@pytest.mark.parametrize("case", ["the armhf object", "an object that needs glibc 2.34"])
def test_armhf_object_loads_and_binds_on_the_oldest_glibc_served(case, module_file, tmp_path, figures):
    """On glibc 2.31 every symbol binds at load (RTLD_NOW, LD_BIND_NOW), the object's weak
    dladdr@GLIBC_2.4 binds to libdl's, and dladdr names the object's file: what the package
    takes the directory of its submodules from."""
    if not FLOOR_ROOT:
        pytest.skip("no old glibc unpacked (tools/test sets ZEMBRIC_GLIBC_FLOOR_ROOT)")
    for program in (CROSS_CC, "qemu-arm-static"):
        if not shutil.which(program):
            pytest.fail(f"{program} is missing (tools/armhf-sysroot installs it)")
    libc = sorted(Path(FLOOR_ROOT, "lib", ARMHF_TRIPLE).glob("libc-2.*.so"))
    assert [path.name for path in libc] == ["libc-2.31.so"], libc

    if case == "the armhf object":
        path = object_of("armhf", module_file)
    else:
        path = cross_compile(tmp_path, "needs-2.34.so", {"needs.c": NEEDS_2_34}, "-shared", "-fPIC")
    symbols = "".join(f"void {name}(void) {{}}\n" for name in undefined_symbols(path))
    standin = cross_compile(tmp_path, "standin", {"standin.c": STANDIN, "symbols.c": symbols},
                            "-nostartfiles", "-rdynamic", "-Wl,--no-as-needed", "-l:libdl.so.2")
    env = {"PATH": os.environ["PATH"], "QEMU_LD_PREFIX": FLOOR_ROOT, "LD_BIND_NOW": "1",
           "LD_DEBUG": "bindings", "OBJECT": str(path), "INIT": "PyInit_zembric"}
    result = subprocess.run(["qemu-arm-static", str(standin)], capture_output=True, text=True, env=env,
                            timeout=120)

    if case != "the armhf object":
        assert result.returncode != 0
        assert "version `GLIBC_2.34' not found" in result.stderr, result.stderr[-2000:]
        return
    errors = [line for line in result.stderr.splitlines() if "binding file" not in line
              and "calling" not in line and line.strip()]
    assert result.returncode == 0, "\n".join(errors[-20:])
    assert result.stdout == f"{path}\n"
    bound = re.findall(rf"binding file {re.escape(str(path))} \[0\] to (\S+) \[0\]: normal symbol `dladdr' "
                       r"\[GLIBC_2\.4\]", result.stderr)
    assert bound and {Path(each).name for each in bound} == {"libdl.so.2"}, bound
    figures.append(f"armhf: {path.name}: loads with every symbol bound on glibc 2.31 (bullseye); "
                   f"dladdr bound to libdl.so.2 and names the object")


# --- The test kit's simulator ----------------------------------------------------------------
# The kit's wheels go to script writers' machines, CI images as old as Debian bullseye and
# Ubuntu 20.04 (glibc 2.31) among them. Its simulator is linked statically: it needs no C
# library of the machine at all, which an empty root shows. tools/test names the release's
# directory in ZEMBRIC_DIST.
RELEASE = os.environ.get("ZEMBRIC_DIST", "")
KIT_GLIBC_FLOOR = (2, 31)
QEMU = {"x86_64": None, "aarch64": "qemu-aarch64"}


def kit_wheels() -> list[Path]:
    return sorted(Path(RELEASE).glob("zembric_testkit-*.whl")) if RELEASE else []


@pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_EMULATED")), reason="the native run audits the release")
@pytest.mark.parametrize("machine", list(QEMU))
def test_the_kits_simulator_needs_no_c_library_of_the_machine(machine, tmp_path, figures):
    """Its wheel's tag asks glibc 2.31 at most of pip; the program has no program interpreter
    and needs no shared library; it answers in a root that holds nothing but itself
    (emulated through binfmt_misc for another machine)."""
    if not RELEASE:
        pytest.skip("no release named (tools/test sets ZEMBRIC_DIST)")
    wheels = [wheel for wheel in kit_wheels() if wheel.name.endswith(f"_{machine}.whl")]
    assert len(wheels) == 1, kit_wheels()
    tags = re.findall(r"manylinux_(\d+)_(\d+)_", wheels[0].name)
    assert tags and all((int(major), int(minor)) <= KIT_GLIBC_FLOOR for major, minor in tags), wheels[0].name

    root = tmp_path / "root"
    (root / "device").mkdir(parents=True)
    with zipfile.ZipFile(wheels[0]) as archive:
        (simulator,) = [name for name in archive.namelist() if name.endswith("/zembric-sim")]
        (root / "zembric-sim").write_bytes(archive.read(simulator))
    (root / "zembric-sim").chmod(0o755)
    headers = readelf("-lW", str(root / "zembric-sim")) + readelf("-dW", str(root / "zembric-sim"))
    assert "program interpreter" not in headers and "(NEEDED)" not in headers, headers

    if QEMU[machine] and not Path(f"/proc/sys/fs/binfmt_misc/{QEMU[machine]}").exists():
        pytest.fail(f"{QEMU[machine]} is not registered with binfmt_misc (tools/cross-sysroot arm64 does it)")
    result = subprocess.run(["chroot", str(root), "/zembric-sim", "list-launchers"], capture_output=True,
                            text=True, env={"PATH": os.environ["PATH"], "ZEMBRIC_SIM_DIR": "/device"},
                            timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (0, "home\nclassic\nkiosk mode\n", "")
    figures.append(f"kit: {wheels[0].name}: {simulator} static, answers in an empty root")
