"""What the release and the staged install are made of.

- tools/lib/check_wheel.py, with which tools/dist refuses a wheel whose shared objects or
  programs are of another machine than its platform tag says: against wheels made here,
  holding no more of an ELF file than its header.
- Where `cmake --install` puts the module: where the target interpreter looks. Each case
  configures a build tree (no compiling) and reads its install script.
- The metadata `cmake --install` writes from pyproject.toml: the wheel's own (in the run on
  the installed wheel), and nothing left out of it silently.
- The Debian packages of the release (ZEMBRIC_DIST names tools/dist's output): what they hold,
  their debug symbols apart, and the armhf one unpacked into a Debian root, where that root's
  python3.13 finds it by itself.

tools/test builds the real release with tools/dist and tests what it installs.
"""

from __future__ import annotations

import importlib.metadata
import importlib.util
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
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
def test_a_native_build_installs_where_the_interpreter_looks(tmp_path):
    """Into a directory on the running interpreter's own path (a virtual environment's
    site-packages, where the suite runs from one)."""
    configure(tmp_path / "build", f"-DPython_EXECUTABLE={sys.executable}")
    cache = (tmp_path / "build" / "CMakeCache.txt").read_text()
    prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", cache, re.M)[1]
    assert Path(prefix) == Path(sys.prefix)
    assert str(Path(prefix) / install_destination(tmp_path / "build")) in sys.path


def debian_python() -> str:
    """Debian's CPython of the running version, whose sysconfig has the scheme deb_system
    (tools/debian-python unpacks it into the cache once; later calls print its path)."""
    version = "%d.%d" % sys.version_info[:2]
    result = subprocess.run([ROOT / "tools" / "debian-python", version], capture_output=True, text=True,
                            timeout=1800)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip().splitlines()[-1]


# --- The metadata of a staged install -------------------------------------------------------

def installed_wheel_metadata() -> str | None:
    """METADATA as the build backend wrote it into the wheel that pip installed for this run;
    None unless the package under test is such an installation."""
    if not os.environ.get("ZEMBRIC_INSTALLED"):
        return None
    dist = importlib.metadata.distribution("zembric")
    if (dist.read_text("INSTALLER") or "").strip() != "pip":
        return None
    return dist.read_text("METADATA")


@native_configure
@pytest.mark.skipif(shutil.which("cmake") is None, reason="no cmake (tools/test installs it)")
@pytest.mark.parametrize("where, expected", [
    ("itself", "lib/python3/dist-packages"),
    ("a virtual environment of it", "lib/python{v}/site-packages"),
])
def test_a_native_build_for_debians_interpreter_installs_where_it_looks(tmp_path, where, expected):
    """Debian's interpreter looks in lib/python3/dist-packages (its deb_system scheme), not in
    the platlib of its default scheme (local/lib/python3.X/dist-packages); a virtual environment
    made from it still has the scheme deb_system, but looks in its own site-packages alone."""
    python = debian_python()
    if where != "itself":
        subprocess.run([python, "-m", "venv", "--without-pip", tmp_path / "venv"], check=True)
        python = str(tmp_path / "venv" / "bin" / "python")
    configure(tmp_path / "build", f"-DPython_EXECUTABLE={python}")
    destination = install_destination(tmp_path / "build")
    assert destination == expected.format(v="%d.%d" % sys.version_info[:2])
    cache = (tmp_path / "build" / "CMakeCache.txt").read_text()
    prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", cache, re.M)[1]
    looks = subprocess.run([python, "-I", "-c", "import sys; print(*sys.path, sep='\\n')"], capture_output=True,
                           text=True, check=True).stdout.splitlines()
    assert str(Path(prefix) / destination) in looks


@native_configure
@pytest.mark.skipif(shutil.which("cmake") is None, reason="no cmake (tools/test installs it)")
def test_a_staged_install_writes_the_metadata_of_the_wheel(tmp_path):
    expected = installed_wheel_metadata()
    if expected is None:
        pytest.skip("compares with the installed wheel's: tools/test's run on the native wheel")
    configure(tmp_path / "build", f"-DPython_EXECUTABLE={sys.executable}")
    staged = tmp_path / "build" / "dist-info" / f"zembric-{VERSION}.dist-info" / "METADATA"
    assert staged.read_text() == expected


READ_PYPROJECT = """
include("{root}/cmake/dist-info.cmake")
zembric_read_pyproject("${{PYPROJECT}}")
message("${{zembric_dist_name}}-${{zembric_dist_version}}")
"""


def cmakes_on_path() -> dict[str, str]:
    """Every CMake on PATH, one of each version: {version: path}. The first is what the builds
    take; another (Debian's, behind a newer one from pip) is what a user of this machine may
    have, and the project's CMake scripts promise to run under any from 3.25 on."""
    found: dict[str, str] = {}
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        program = shutil.which("cmake", path=directory)
        if program is None:
            continue
        result = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=60)
        version = result.stdout.split("\n")[0].rsplit(" ", 1)[-1] if result.returncode == 0 else ""
        if version and version not in found:
            found[version] = program
    return found


@native_configure
@pytest.mark.skipif(shutil.which("cmake") is None, reason="no cmake (tools/test installs it)")
@pytest.mark.parametrize("change, refusal", [
    (("", ""), None),
    (("\nclassifiers = [", '\ndependencies = ["packaging"]\nclassifiers = ['), r"sets 'dependencies'"),
    (("\nclassifiers = [", '\nurls.Home = "https://example.org"\nclassifiers = ['), r"sets 'urls.Home'"),
    (("\n[tool.scikit-build]", '\n[project.urls]\nHome = "https://example.org"\n\n[tool.scikit-build]'),
     r"a \[project\.\*\] table"),
    (('readme = "DESCRIPTION.md"', 'readme = {file = "DESCRIPTION.md", content-type = "text/markdown"}'),
     r"'readme' is neither a string nor an array of strings"),
    (('license-files = ["LICENSE"]', 'license-files = ["LICEN[CS]E"]'), r"patterns are not read here"),
    (('description = "', 'description = "\\"quoted\\" '), r"holds a backslash or a semicolon"),
], ids=["as it is", "dependencies", "a dotted key", "a project table", "readme as a table",
        "a licence pattern", "an escape"])
def test_pyproject_metadata_that_a_staged_install_cannot_write_stops_the_build(tmp_path, change, refusal):
    """Left out, it would be missing from the staged METADATA while the wheel has it. Read by
    `cmake -P`, which sets no policy, under every CMake on PATH."""
    for name in ("pyproject.toml", "DESCRIPTION.md", "LICENSE"):
        shutil.copy(ROOT / name, tmp_path / name)
    text = (ROOT / "pyproject.toml").read_text()
    assert change[0] in text
    (tmp_path / "pyproject.toml").write_text(text.replace(change[0], change[1], 1))
    (tmp_path / "read.cmake").write_text(READ_PYPROJECT.format(root=ROOT))
    for version, cmake in cmakes_on_path().items():
        result = subprocess.run([cmake, f"-DPYPROJECT={tmp_path / 'pyproject.toml'}", "-P", tmp_path / "read.cmake"],
                                capture_output=True, text=True, timeout=60)
        if refusal is None:
            assert (result.returncode, result.stderr) == (0, f"zembric-{VERSION}\n"), f"CMake {version}"
        else:
            assert result.returncode != 0, f"CMake {version}"
            assert re.search(refusal, " ".join(result.stderr.split())), (version, result.stderr)


WRITE_RECORD = """
set(zembric_record_dir "{dir}")
set(zembric_record_files "module.so;info/METADATA")
set(zembric_record_self "info/RECORD")
include("{root}/cmake/dist-info-record.cmake")
"""


@native_configure
@pytest.mark.skipif(shutil.which("cmake") is None, reason="no cmake (tools/test installs it)")
def test_the_install_writes_a_record_that_pip_reads_under_every_cmake(tmp_path):
    """RECORD, written at install time by a script the install includes with no policy set:
    each file's unpadded URL-safe SHA-256 and size, the lines sorted, its own line bare."""
    import base64
    import hashlib
    files = {"module.so": os.urandom(1000) + b"\0" * 37, "info/METADATA": b"Name: zembric\n"}
    for name, data in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(data)
    expected = sorted(
        f"{name},sha256={base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()},{len(data)}"
        for name, data in files.items())
    expected = "\n".join(sorted(expected + ["info/RECORD,,"])) + "\n"
    (tmp_path / "write.cmake").write_text(WRITE_RECORD.format(dir=tmp_path, root=ROOT))
    for version, cmake in cmakes_on_path().items():
        (tmp_path / "info" / "RECORD").unlink(missing_ok=True)
        result = subprocess.run([cmake, "-P", tmp_path / "write.cmake"], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, (version, result.stderr)
        assert (tmp_path / "info" / "RECORD").read_text() == expected, f"CMake {version}"


# --- The Debian packages ------------------------------------------------------------------------

DIST = os.environ.get("ZEMBRIC_DIST")
DEBIAN_ARCHES = {"armhf": ("arm-linux-gnueabihf", "armv7l"), "amd64": ("x86_64-linux-gnu", "x86_64")}
needs_release = pytest.mark.skipif(not DIST, reason="needs the release: tools/test names tools/dist's output "
                                                    "in ZEMBRIC_DIST")


def dpkg_deb(*args: str) -> str:
    return subprocess.run(["dpkg-deb", *args], check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module", params=sorted(DEBIAN_ARCHES))
def debian_package(request, tmp_path_factory):
    """(architecture, the package unpacked, its control fields, its -dbgsym unpacked)"""
    arch = request.param
    unpacked = {}
    for name in ("python3-zembric", "python3-zembric-dbgsym"):
        deb = Path(DIST, f"{name}_{VERSION}_{arch}.deb")
        assert deb.is_file(), f"{deb.name} is not in the release"
        unpacked[name] = tmp_path_factory.mktemp(f"{name}-{arch}")
        dpkg_deb("-x", str(deb), str(unpacked[name]))
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", dpkg_deb("-f", str(Path(DIST, f"python3-zembric_{VERSION}_{arch}.deb"))),
                             re.M))
    return arch, unpacked["python3-zembric"], fields, unpacked["python3-zembric-dbgsym"]


@needs_release
def test_the_debian_package_installs_the_module_where_debians_python_looks(debian_package):
    arch, tree, fields, _ = debian_package
    triplet, machine = DEBIAN_ARCHES[arch]
    site = "usr/lib/python3/dist-packages"
    info = f"{site}/zembric-{VERSION}.dist-info"
    files = sorted(path.relative_to(tree).as_posix() for path in tree.rglob("*") if not path.is_dir())
    assert files == sorted([
        f"{site}/zembric.cpython-313-{triplet}.so",
        *(f"{site}/zembric-stubs/{stub.name}" for stub in (ROOT / "stubs/zembric-stubs").glob("*.pyi")),
        f"{info}/INSTALLER", f"{info}/METADATA",
        "usr/share/doc/python3-zembric/changelog.gz", "usr/share/doc/python3-zembric/copyright",
    ])
    # dpkg installed it, and its list of files is the record: no RECORD for pip to act on.
    assert (tree / info / "INSTALLER").read_text() == "debian\n"
    # The wheel's METADATA, less the licence files it names: the licence is debian/copyright.
    (wheel,) = Path(DIST).glob(f"zembric-{VERSION}-cp313-cp313-*_{machine}.whl")
    with zipfile.ZipFile(wheel) as archive:
        wheels = archive.read(f"zembric-{VERSION}.dist-info/METADATA").decode()
    assert "License-File: " in wheels
    assert (tree / info / "METADATA").read_text() == re.sub(r"^License-File: .*\n", "", wheels, flags=re.M)
    depends = [clause.strip() for clause in fields["Depends"].split(",")]
    assert {"python3 (>= 3.13~)", "python3 (<< 3.14)"} <= set(depends)
    assert [clause.split()[0] for clause in depends if not clause.startswith("python3 ")] == ["libc6"]
    assert fields["Version"] == VERSION and fields["Architecture"] == arch


@needs_release
def test_the_debian_package_keeps_its_debug_symbols_apart(debian_package, tmp_path):
    """dh_strip stripped the object and kept what it took in -dbgsym, found by build ID."""
    arch, tree, _, dbgsym = debian_package
    (module,) = tree.glob("usr/lib/python3/dist-packages/zembric.*.so")
    sections = readelf_sections(module)
    assert ".symtab" not in sections and not any(name.startswith(".debug_") for name in sections)
    notes = subprocess.run(["readelf", "-n", module], check=True, capture_output=True, text=True).stdout
    build_id = re.search(r"Build ID: ([0-9a-f]+)", notes)[1]
    debug = dbgsym / "usr/lib/debug/.build-id" / build_id[:2] / f"{build_id[2:]}.debug"
    assert debug.is_file(), sorted(dbgsym.rglob("*.debug"))
    assert {".symtab", ".debug_info", ".debug_line"} <= readelf_sections(debug)
    if arch == "armhf":
        # The device's object as Debian builds it (its flags, its toolchain) keeps the limit too.
        from test_portability import ARMHF_STRIPPED_LIMIT
        assert module.stat().st_size < ARMHF_STRIPPED_LIMIT


def guide_autopkgtest() -> list[str]:
    """The autopkgtest command of the integrator's guide."""
    text = (ROOT / "docs" / "integrating.md").read_text(encoding="utf-8")
    found = [line for block in re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M)
             for line in block.splitlines() if line.startswith("autopkgtest ")]
    assert len(found) == 1, found
    return shlex.split(found[0], comments=True)


@needs_release
@pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_EMULATED")), reason="runs a Debian amd64 root")
def test_the_guides_autopkgtest_passes_on_a_debian_trixie_amd64_root_with_the_pcs_package():
    """As the integrator's guide shows it for the device's package, with the PC's: in tools/deb's Debian
    trixie amd64 root, the null testbed."""
    command = [word.replace("_armhf.deb", "_amd64.deb") for word in guide_autopkgtest()]
    result = subprocess.run([ROOT / "tools" / "deb", "--autopkgtest", DIST, "--", *command],
                            capture_output=True, text=True, timeout=1800)
    assert result.returncode == 0, (result.stdout + result.stderr)[-5000:]
    verdicts = re.findall(r"^(installed\S*) +(PASS|FAIL|SKIP|FLAKY)\b", result.stdout, re.M)
    assert verdicts[-2:] == [("installed", "PASS"), ("installed-as-user", "PASS")], result.stdout[-3000:]


def readelf_sections(path: Path) -> set[str]:
    out = subprocess.run(["readelf", "-W", "-S", path], check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M))


@needs_release
@pytest.mark.skipif(bool(os.environ.get("ZEMBRIC_EMULATED")), reason="runs qemu-arm-static itself")
def test_the_armhf_package_unpacked_into_a_debian_root_is_found_by_its_python(tmp_path):
    real = armhf_sysroot()
    if real is None:
        pytest.fail("no armhf sysroot (tools/armhf-sysroot makes it)")
    root = tmp_path / "root"
    # Hard links: the shared sysroot is never written (dpkg-deb adds files, replaces none).
    subprocess.run(["cp", "-al", real, root], check=True)
    dpkg_deb("-x", str(Path(DIST, f"python3-zembric_{VERSION}_armhf.deb")), str(root))
    env = {"PATH": os.environ["PATH"], "QEMU_LD_PREFIX": str(root), "LC_ALL": "C.UTF-8"}
    result = subprocess.run(
        ["qemu-arm-static", root / "usr/bin/python3.13", "-c",
         "import importlib.metadata, zembric; print(zembric.__file__); print(importlib.metadata.version('zembric'))"],
        capture_output=True, text=True, env=env, cwd="/", timeout=300)
    assert result.returncode == 0, result.stderr
    where, version = result.stdout.splitlines()
    assert Path(where).parent.parent == root / "usr/lib/python3/dist-packages"
    assert version == VERSION
