# Cross build for 32-bit ARM Linux, hard-float calling convention (Debian's armhf), with
# Debian's arm-linux-gnueabihf cross compiler and a sysroot holding the armhf CPython 3.13
# (tools/armhf-sysroot prepares both and prints the sysroot's path):
#
#   cmake -S . -B build/armhf --toolchain cmake/armhf-toolchain.cmake \
#         -DZEMBRIC_ARMHF_SYSROOT="$(tools/armhf-sysroot)"
#
# The sysroot defaults to $ZEMBRIC_ARMHF_SYSROOT, then to the place tools/armhf-sysroot uses.
# Programs built here run on this machine through qemu-arm-static.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZEMBRIC_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${ZEMBRIC_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEMBRIC_TRIPLE}-g++)

if(NOT ZEMBRIC_ARMHF_SYSROOT)
  if(DEFINED ENV{ZEMBRIC_ARMHF_SYSROOT})
    set(ZEMBRIC_ARMHF_SYSROOT "$ENV{ZEMBRIC_ARMHF_SYSROOT}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(ZEMBRIC_ARMHF_SYSROOT "$ENV{XDG_CACHE_HOME}/zembric/armhf-sysroot")
  else()
    set(ZEMBRIC_ARMHF_SYSROOT "$ENV{HOME}/.cache/zembric/armhf-sysroot")
  endif()
endif()
if(NOT EXISTS "${ZEMBRIC_ARMHF_SYSROOT}/usr/include/python3.13/Python.h")
  message(FATAL_ERROR "No armhf CPython 3.13 in ${ZEMBRIC_ARMHF_SYSROOT}: run tools/armhf-sysroot "
                      "and pass its output as -DZEMBRIC_ARMHF_SYSROOT=")
endif()
set(ZEMBRIC_ARMHF_SYSROOT "${ZEMBRIC_ARMHF_SYSROOT}" CACHE PATH "armhf sysroot with CPython 3.13")
# try_compile projects see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEMBRIC_ARMHF_SYSROOT)

# With --sysroot the compiler searches its own headers and libraries (the cross toolchain's
# C library) before the sysroot's: the sysroot only adds what the toolchain lacks.
set(CMAKE_SYSROOT "${ZEMBRIC_ARMHF_SYSROOT}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L "${ZEMBRIC_ARMHF_SYSROOT}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The interpreter's headers; FindPython reads the version from them. A cross build needs no
# libpython and runs no interpreter of the build machine.
set(Python_INCLUDE_DIR "${ZEMBRIC_ARMHF_SYSROOT}/usr/include/python3.13" CACHE PATH "")
set(Python_FIND_STRATEGY LOCATION)
set(ZEMBRIC_EXT_SUFFIX ".cpython-313-arm-linux-gnueabihf.so" CACHE STRING "")

# The tests on this machine use the native build's fake control tool.
set(ZEMBRIC_TEST_TOOLS OFF CACHE BOOL "Build the fake control tool used by the tests")
