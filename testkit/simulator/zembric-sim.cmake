# The target zembric-sim, the simulated device, built from zembric_sim.cpp beside this file.
# Included by this repository's build and by the test kit's (testkit/CMakeLists.txt). The
# C++ runtime is linked in, so that the program needs only the C library wherever the test
# kit's wheel is installed.
add_executable(zembric-sim "${CMAKE_CURRENT_LIST_DIR}/zembric_sim.cpp")
target_compile_features(zembric-sim PRIVATE cxx_std_20)
target_compile_options(zembric-sim PRIVATE -Wall -Wextra)
# Warnings stop the project's own builds (ZEMBRIC_WERROR), never a user's.
if(ZEMBRIC_WERROR)
  set_target_properties(zembric-sim PROPERTIES COMPILE_WARNING_AS_ERROR ON)
endif()
target_link_options(zembric-sim PRIVATE -static-libstdc++ -static-libgcc)
