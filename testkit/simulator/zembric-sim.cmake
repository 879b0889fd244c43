# The target zembric-sim, the simulated device, built from zembric_sim.cpp beside this file.
# Included by this repository's build and by the test kit's (testkit/CMakeLists.txt).
#
# The test kit's wheel carries the program to other machines, so it asks as little of their
# C library as it can: libstdc++ is linked in, and unused sections are dropped (libstdc++'s
# random device would otherwise bind arc4random, glibc 2.36). libgcc is not linked in: its
# static unwinder binds _dl_find_object (glibc 2.35), while libgcc_s.so.1 is on every glibc
# system. The program then needs glibc 2.34, the oldest its start files allow.
add_executable(zembric-sim "${CMAKE_CURRENT_LIST_DIR}/zembric_sim.cpp")
target_compile_features(zembric-sim PRIVATE cxx_std_20)
target_compile_options(zembric-sim PRIVATE -Wall -Wextra -ffunction-sections -fdata-sections)
# Warnings stop the project's own builds (ZEMBRIC_WERROR), never a user's.
if(ZEMBRIC_WERROR)
  set_target_properties(zembric-sim PROPERTIES COMPILE_WARNING_AS_ERROR ON)
endif()
target_link_options(zembric-sim PRIVATE -static-libstdc++ "LINKER:--gc-sections")
