# What the ARM toolchain files share: Debian's cross compiler for KIV_ARM_TRIPLE, its sysroot,
# and qemu-user as the emulator (with the CPU model KIV_QEMU_CPU, if set), so that ctest runs
# the tests as on the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER ${KIV_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KIV_ARM_TRIPLE}-g++)
# The gateway stays up for years and its clock passes 2038: with a 32-bit time_t, lstat and fstat
# fail with EOVERFLOW on every file dated after 2038-01-19. glibc gives 64-bit time only together
# with 64-bit file offsets. C gets them too, so that the C test libraries agree with the daemon
# on struct timespec. A build that drops them fails to compile (see lib/net_utils.cpp).
# KIV_ARM_FLAGS are the target's code-generation flags, for both languages.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 ${KIV_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 ${KIV_ARM_FLAGS} ${KIV_ARM_CXX_FLAGS}")
set(KIV_ARM_SYSROOT /usr/${KIV_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${KIV_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(KIV_QEMU_ARM qemu-arm)
if(KIV_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIV_QEMU_ARM} -L ${KIV_ARM_SYSROOT})
  if(KIV_QEMU_CPU)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${KIV_QEMU_CPU})
  endif()
endif()
# Debian's GoogleTest sources build for the target too, so the test suite stays on by default in
# this cross build; a toolchain without them leaves the tests off (see KIV_BUILD_TESTS).
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(KIV_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from /usr/src/googletest")
endif()
