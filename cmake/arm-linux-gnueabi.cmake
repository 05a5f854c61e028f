# Cross build for the older gateways of this class: ARMv5TE, little-endian, soft-float (Debian's
# armel, g++-arm-linux-gnueabi). Tests run under qemu-user on an ARMv5 CPU model, so that an
# instruction the gateway lacks fails in the tests rather than on it.
set(KIV_ARM_TRIPLE arm-linux-gnueabi)
set(KIV_QEMU_CPU arm926)
# GCC notes on every std::vector iterator passed by value that its ABI for this target changed in
# GCC 7.1; everything here is built by the one compiler, so the note says nothing.
set(KIV_ARM_CXX_FLAGS -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/arm-cross.cmake)
