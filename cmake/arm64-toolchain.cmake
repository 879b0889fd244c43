# Cross build for 64-bit ARM Linux (Debian's arm64, aarch64), with Debian's aarch64-linux-gnu
# cross compiler and a sysroot holding the arm64 CPython (tools/cross-sysroot arm64 prepares
# both and prints the sysroot's path):
#
#   cmake -S . -B build/arm64 --toolchain cmake/arm64-toolchain.cmake \
#         -DZEMBRIC_ARM64_SYSROOT="$(tools/cross-sysroot arm64)"
#
# ZEMBRIC_PYTHON_VERSION picks the interpreter as for armhf (cross-toolchain.cmake). Programs
# built here run on this machine through qemu-aarch64-static.
set(ZEMBRIC_CROSS_ARCH arm64)
include("${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake")
