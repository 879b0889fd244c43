# The target zembric-sim, the simulated device, built from zembric_sim.cpp beside this file.
# Included by this repository's build and by the test kit's (testkit/CMakeLists.txt).
#
# The test kit's wheel carries the program to other machines, so it asks nothing of their C
# library: it is linked statically, as a position-independent executable where the toolchain
# can (-static-pie), so that it runs on any Linux of its architecture, whatever its glibc (or
# none). It reads no user or host databases and loads nothing, the calls that a static glibc
# cannot serve. Where the toolchain has no static C library (some distributions ship it
# apart), it is linked against the C library with libstdc++ inside, and then needs the
# machine's glibc to be at least as new as the one it was built on.
include(CheckLinkerFlag)
add_executable(zembric-sim "${CMAKE_CURRENT_LIST_DIR}/zembric_sim.cpp")
target_compile_features(zembric-sim PRIVATE cxx_std_20)
target_compile_options(zembric-sim PRIVATE -Wall -Wextra -ffunction-sections -fdata-sections)
# Warnings stop the project's own builds (ZEMBRIC_WERROR), never a user's.
if(ZEMBRIC_WERROR)
  set_target_properties(zembric-sim PROPERTIES COMPILE_WARNING_AS_ERROR ON)
endif()
check_linker_flag(CXX -static-pie ZEMBRIC_SIM_STATIC_PIE)
if(ZEMBRIC_SIM_STATIC_PIE)
  target_compile_options(zembric-sim PRIVATE -fPIE)
  target_link_options(zembric-sim PRIVATE -static-pie)
else()
  check_linker_flag(CXX -static ZEMBRIC_SIM_STATIC)
  if(ZEMBRIC_SIM_STATIC)
    target_link_options(zembric-sim PRIVATE -static)
  else()
    message(WARNING "No static C library to link zembric-sim with: it needs this machine's glibc "
                    "or a newer one")
    target_link_options(zembric-sim PRIVATE -static-libstdc++)
  endif()
endif()
target_link_options(zembric-sim PRIVATE "LINKER:--gc-sections")
