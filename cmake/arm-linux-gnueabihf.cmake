# Cross build for the gateway: ARM, little-endian, hard-float, Debian's cross compiler.
# Tests run under qemu-user through CMake's emulator setting, so ctest runs them as on the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KIV_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KIV_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KIV_ARM_TRIPLE}-g++)
set(KIV_ARM_SYSROOT /usr/${KIV_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${KIV_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(KIV_QEMU_ARM qemu-arm)
if(KIV_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIV_QEMU_ARM} -L ${KIV_ARM_SYSROOT})
endif()
# Debian's GoogleTest sources build for the target too, so the test suite stays on by default in
# this cross build; a toolchain without them leaves the tests off (see KIV_BUILD_TESTS).
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(KIV_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from /usr/src/googletest")
endif()
