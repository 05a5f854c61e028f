# Cross build for the older gateways of this class: ARMv5TE, little-endian, soft-float (Debian's
# armel, g++-arm-linux-gnueabi). Tests run under qemu-user on an ARMv5 CPU model, so that an
# instruction the gateway lacks fails in the tests rather than on it.
set(KIV_ARM_TRIPLE arm-linux-gnueabi)
set(KIV_QEMU_CPU arm926)
# Thumb, the 16-bit instruction set of ARMv5TE: the daemon's code is a third smaller than in ARM
# mode (README, "The daemon's size"). ARMv5TE calls between the two modes, so the C library and
# GCC's helpers, built in ARM mode, link in as they are.
set(KIV_ARM_FLAGS "-mthumb -march=armv5te")
# GCC notes on every std::vector iterator passed by value that its ABI for this target changed in
# GCC 7.1; everything here is built by the one compiler, so the note says nothing.
set(KIV_ARM_CXX_FLAGS -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/arm-cross.cmake)
