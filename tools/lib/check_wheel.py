"""Refuses a wheel that holds a shared object or a program of another machine than its
platform tags say.

    python tools/lib/check_wheel.py WHEEL...

Every platform tag of the wheel's file name (linux_ARCH, manylinux_X_Y_ARCH, manylinux2014_ARCH,
musllinux_X_Y_ARCH; a compressed set joined by dots) names an architecture; each shared object
(a file named *.so) and each other ELF file (a program, as the test kit's simulator) in the
wheel must be an ELF file of that architecture (class, byte order, machine; for armv7l also
the hard-float calling convention), and an extension module must carry that architecture's
suffix (.cpython-313-TRIPLET.so). A wheel tagged "any" holds no ELF file. Prints nothing and
exits 0 when all is well; else says what is wrong, one line per fault, and exits 1.
"""

from __future__ import annotations

import re
import struct
import sys
import zipfile
from pathlib import PurePosixPath

# Architecture of the platform tag: ELF class (32/64), byte order, e_machine, and the
# multiarch triplet in the extension suffix.
ARCHITECTURES = {
    "x86_64": (64, "little", 62, "x86_64-linux-gnu"),
    "i686": (32, "little", 3, "i386-linux-gnu"),
    "aarch64": (64, "little", 183, "aarch64-linux-gnu"),
    "armv7l": (32, "little", 40, "arm-linux-gnueabihf"),
    "ppc64le": (64, "little", 21, "powerpc64le-linux-gnu"),
    "s390x": (64, "big", 22, "s390x-linux-gnu"),
    "riscv64": (64, "little", 243, "riscv64-linux-gnu"),
}
MACHINES = {(bits, order, machine): arch for arch, (bits, order, machine, _) in ARCHITECTURES.items()}
EF_ARM_ABI_FLOAT_HARD = 0x400
PLATFORM = re.compile(r"^(?:linux|manylinux_\d+_\d+|manylinux1|manylinux2010|manylinux2014|"
                      r"musllinux_\d+_\d+)_(?P<arch>.+)$")


def tag_architectures(wheel_name: str) -> set[str] | None:
    """The architectures the platform tags name; None for "any"; raises ValueError."""
    parts = PurePosixPath(wheel_name).name.removesuffix(".whl").split("-")
    if len(parts) not in (5, 6):
        raise ValueError(f"not a wheel's file name: {wheel_name}")
    tags = parts[-1].split(".")
    if tags == ["any"]:
        return None
    arches = set()
    for tag in tags:
        match = PLATFORM.match(tag)
        if not match or match["arch"] not in ARCHITECTURES:
            raise ValueError(f"unknown platform tag {tag!r}")
        arches.add(match["arch"])
    return arches


def elf_architecture(data: bytes) -> tuple[str | None, str]:
    """The architecture of an ELF file (None when it is none of ARCHITECTURES), and what it is."""
    if data[:4] != b"\x7fELF" or len(data) < 52:
        return None, "not an ELF file"
    bits = {1: 32, 2: 64}.get(data[4])
    order = {1: "little", 2: "big"}.get(data[5])
    if bits is None or order is None:
        return None, "an ELF file of unknown class or byte order"
    prefix = "<" if order == "little" else ">"
    machine = struct.unpack_from(prefix + "H", data, 18)[0]
    flags = struct.unpack_from(prefix + "I", data, 36 if bits == 32 else 48)[0]
    arch = MACHINES.get((bits, order, machine))
    what = f"ELF {bits}-bit {order}-endian, machine {machine}"
    if arch == "armv7l" and not flags & EF_ARM_ABI_FLOAT_HARD:
        return None, what + ", soft-float calling convention"
    return arch, f"{arch} ({what})" if arch else what


def faults(wheel: str) -> list[str]:
    try:
        arches = tag_architectures(wheel)
    except ValueError as error:
        return [f"{wheel}: {error}"]
    found = []
    with zipfile.ZipFile(wheel) as archive:
        for name in archive.namelist():
            data = archive.read(name)
            if not re.search(r"\.so(\.|$)", name) and data[:4] != b"\x7fELF":
                continue
            if arches is None:
                found.append(f"{wheel}: tagged 'any' but holds the ELF file {name}")
                continue
            arch, what = elf_architecture(data)
            for wanted in sorted(arches):
                if arch != wanted:
                    found.append(f"{wheel}: {name} is {what}, but the wheel is tagged {wanted}")
                elif ".cpython-" in name and not name.endswith(f"-{ARCHITECTURES[wanted][3]}.so"):
                    found.append(f"{wheel}: {name} lacks the suffix of {wanted} "
                                 f"(-{ARCHITECTURES[wanted][3]}.so)")
    return found


def main(wheels: list[str]) -> int:
    if not wheels:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    found = [fault for wheel in wheels for fault in faults(wheel)]
    for fault in found:
        print(f"check_wheel: {fault}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
