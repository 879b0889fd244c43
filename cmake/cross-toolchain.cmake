# Cross build for an ARM Linux of Debian's, with Debian's cross compiler and a sysroot that
# holds that architecture's CPython (tools/cross-sysroot ARCH prepares both and prints the
# sysroot's path). Not named on its own: armhf-toolchain.cmake (the device's) and
# arm64-toolchain.cmake set ZEMBRIC_CROSS_ARCH and include it.
#
# ZEMBRIC_PYTHON_VERSION picks the interpreter: 3.13 (the device's, the default), 3.14 or
# 3.15, each in a sysroot of its own (tools/cross-sysroot ARCH 3.14). The sysroot is
# ZEMBRIC_<ARCH>_SYSROOT (ZEMBRIC_ARMHF_SYSROOT, ZEMBRIC_ARM64_SYSROOT), else the variable of
# that name in the environment, else the place tools/cross-sysroot uses for that version.
# Programs built here run on this machine through qemu-user-static.

if(ZEMBRIC_CROSS_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(ZEMBRIC_TRIPLE arm-linux-gnueabihf)
  set(zembric_qemu qemu-arm-static)
elseif(ZEMBRIC_CROSS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(ZEMBRIC_TRIPLE aarch64-linux-gnu)
  set(zembric_qemu qemu-aarch64-static)
else()
  message(FATAL_ERROR "ZEMBRIC_CROSS_ARCH must be armhf or arm64, not '${ZEMBRIC_CROSS_ARCH}'")
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZEMBRIC_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEMBRIC_TRIPLE}-g++)

if(NOT ZEMBRIC_PYTHON_VERSION)
  set(ZEMBRIC_PYTHON_VERSION 3.13)
endif()
if(NOT ZEMBRIC_PYTHON_VERSION MATCHES "^3\\.([0-9]+)$")
  message(FATAL_ERROR "ZEMBRIC_PYTHON_VERSION must be 3.X, not ${ZEMBRIC_PYTHON_VERSION}")
endif()
set(zembric_python_minor "${CMAKE_MATCH_1}")
string(TOUPPER "ZEMBRIC_${ZEMBRIC_CROSS_ARCH}_SYSROOT" zembric_sysroot_variable)
set(zembric_sysroot "${${zembric_sysroot_variable}}")
if(NOT zembric_sysroot)
  if(DEFINED ENV{${zembric_sysroot_variable}})
    set(zembric_sysroot "$ENV{${zembric_sysroot_variable}}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(zembric_sysroot "$ENV{XDG_CACHE_HOME}/zembric/${ZEMBRIC_CROSS_ARCH}-sysroot-${ZEMBRIC_PYTHON_VERSION}")
  else()
    set(zembric_sysroot "$ENV{HOME}/.cache/zembric/${ZEMBRIC_CROSS_ARCH}-sysroot-${ZEMBRIC_PYTHON_VERSION}")
  endif()
endif()
if(NOT EXISTS "${zembric_sysroot}/usr/include/python${ZEMBRIC_PYTHON_VERSION}/Python.h")
  message(FATAL_ERROR "No ${ZEMBRIC_CROSS_ARCH} CPython ${ZEMBRIC_PYTHON_VERSION} in ${zembric_sysroot}: run "
                      "tools/cross-sysroot ${ZEMBRIC_CROSS_ARCH} ${ZEMBRIC_PYTHON_VERSION} and pass its "
                      "output as -D${zembric_sysroot_variable}=")
endif()
set(${zembric_sysroot_variable} "${zembric_sysroot}" CACHE PATH "${ZEMBRIC_CROSS_ARCH} sysroot with CPython")
set(ZEMBRIC_PYTHON_VERSION "${ZEMBRIC_PYTHON_VERSION}" CACHE STRING "CPython version to build for")
# try_compile projects see the same sysroot and version.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${zembric_sysroot_variable} ZEMBRIC_PYTHON_VERSION)

# With --sysroot the compiler searches its own headers and libraries (the cross toolchain's
# C library) before the sysroot's: the sysroot only adds what the toolchain lacks.
set(CMAKE_SYSROOT "${zembric_sysroot}")
set(CMAKE_CROSSCOMPILING_EMULATOR ${zembric_qemu} -L "${zembric_sysroot}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The interpreter's headers; FindPython reads the version from them. A cross build needs no
# libpython and runs no interpreter of the build machine.
set(Python_INCLUDE_DIR "${zembric_sysroot}/usr/include/python${ZEMBRIC_PYTHON_VERSION}" CACHE PATH "")
set(Python_FIND_STRATEGY LOCATION)
set(ZEMBRIC_EXT_SUFFIX ".cpython-3${zembric_python_minor}-${ZEMBRIC_TRIPLE}.so" CACHE STRING "")

# The tests on this machine use the native build's fake control tool.
set(ZEMBRIC_TEST_TOOLS OFF CACHE BOOL "Build the fake control tool used by the tests")
