# Static daemon for an ARMv5TE soft-float gateway of any C library: Debian's musl-dev:armel with
# the armel cross compiler (see arm-musl.cmake), run under qemu-user on an ARMv5 CPU model.
set(KIV_ARM_TRIPLE arm-linux-gnueabi)
set(KIV_MUSL_TRIPLE arm-linux-musleabi)
set(KIV_MUSL_ARCH armel)
set(KIV_QEMU_CPU arm926)
# Thumb, the 16-bit instruction set of ARMv5TE: the daemon's code is a third smaller than in ARM
# mode (README, "The daemon's size"). ARMv5TE calls between the two modes, so the C library and
# GCC's helpers, built in ARM mode, link in as they are.
set(KIV_ARM_FLAGS "-mthumb -march=armv5te")
set(KIV_ARM_CXX_FLAGS -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/arm-musl.cmake)
