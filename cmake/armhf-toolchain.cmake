# Cross build for the device: 32-bit ARM Linux, hard-float calling convention (Debian's
# armhf), with Debian's arm-linux-gnueabihf cross compiler and a sysroot holding the armhf
# CPython (tools/armhf-sysroot prepares both and prints the sysroot's path):
#
#   cmake -S . -B build/armhf --toolchain cmake/armhf-toolchain.cmake \
#         -DZEMBRIC_ARMHF_SYSROOT="$(tools/armhf-sysroot)"
#
# ZEMBRIC_PYTHON_VERSION picks the interpreter: 3.13 (the device's, the default), 3.14 or
# 3.15, each in a sysroot of its own (tools/armhf-sysroot 3.14). The sysroot defaults to
# $ZEMBRIC_ARMHF_SYSROOT, then to the place tools/armhf-sysroot uses for that version.
# Programs built here run on this machine through qemu-arm-static.
set(ZEMBRIC_CROSS_ARCH armhf)
include("${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake")
