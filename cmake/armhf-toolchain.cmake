# Cross build for 32-bit ARM Linux, hard-float calling convention (Debian's armhf), with
# Debian's arm-linux-gnueabihf cross compiler and a sysroot holding the armhf CPython
# (tools/armhf-sysroot prepares both and prints the sysroot's path):
#
#   cmake -S . -B build/armhf --toolchain cmake/armhf-toolchain.cmake \
#         -DZEMBRIC_ARMHF_SYSROOT="$(tools/armhf-sysroot)"
#
# ZEMBRIC_PYTHON_VERSION picks the interpreter: 3.13 (the device's, the default), 3.14 or
# 3.15, each in a sysroot of its own (tools/armhf-sysroot 3.14). The sysroot defaults to
# $ZEMBRIC_ARMHF_SYSROOT, then to the place tools/armhf-sysroot uses for that version.
# Programs built here run on this machine through qemu-arm-static.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZEMBRIC_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${ZEMBRIC_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEMBRIC_TRIPLE}-g++)

if(NOT ZEMBRIC_PYTHON_VERSION)
  set(ZEMBRIC_PYTHON_VERSION 3.13)
endif()
if(NOT ZEMBRIC_PYTHON_VERSION MATCHES "^3\\.([0-9]+)$")
  message(FATAL_ERROR "ZEMBRIC_PYTHON_VERSION must be 3.X, not ${ZEMBRIC_PYTHON_VERSION}")
endif()
set(zembric_python_minor "${CMAKE_MATCH_1}")
if(NOT ZEMBRIC_ARMHF_SYSROOT)
  if(DEFINED ENV{ZEMBRIC_ARMHF_SYSROOT})
    set(ZEMBRIC_ARMHF_SYSROOT "$ENV{ZEMBRIC_ARMHF_SYSROOT}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(ZEMBRIC_ARMHF_SYSROOT "$ENV{XDG_CACHE_HOME}/zembric/armhf-sysroot-${ZEMBRIC_PYTHON_VERSION}")
  else()
    set(ZEMBRIC_ARMHF_SYSROOT "$ENV{HOME}/.cache/zembric/armhf-sysroot-${ZEMBRIC_PYTHON_VERSION}")
  endif()
endif()
if(NOT EXISTS "${ZEMBRIC_ARMHF_SYSROOT}/usr/include/python${ZEMBRIC_PYTHON_VERSION}/Python.h")
  message(FATAL_ERROR "No armhf CPython ${ZEMBRIC_PYTHON_VERSION} in ${ZEMBRIC_ARMHF_SYSROOT}: run "
                      "tools/armhf-sysroot ${ZEMBRIC_PYTHON_VERSION} and pass its output as "
                      "-DZEMBRIC_ARMHF_SYSROOT=")
endif()
set(ZEMBRIC_ARMHF_SYSROOT "${ZEMBRIC_ARMHF_SYSROOT}" CACHE PATH "armhf sysroot with CPython")
set(ZEMBRIC_PYTHON_VERSION "${ZEMBRIC_PYTHON_VERSION}" CACHE STRING "CPython version to build for")
# try_compile projects see the same sysroot and version.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEMBRIC_ARMHF_SYSROOT ZEMBRIC_PYTHON_VERSION)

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
set(Python_INCLUDE_DIR "${ZEMBRIC_ARMHF_SYSROOT}/usr/include/python${ZEMBRIC_PYTHON_VERSION}" CACHE PATH "")
set(Python_FIND_STRATEGY LOCATION)
set(ZEMBRIC_EXT_SUFFIX ".cpython-3${zembric_python_minor}-arm-linux-gnueabihf.so" CACHE STRING "")

# The tests on this machine use the native build's fake control tool.
set(ZEMBRIC_TEST_TOOLS OFF CACHE BOOL "Build the fake control tool used by the tests")
