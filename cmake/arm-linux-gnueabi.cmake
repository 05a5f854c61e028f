# Cross build for the older gateways of this class: ARMv5TE, little-endian, soft-float (Debian's
# armel, g++-arm-linux-gnueabi). Tests run under qemu-user on an ARMv5 CPU model, so that an
# instruction the gateway lacks fails in the tests rather than on it.
set(KIV_ARM_TRIPLE arm-linux-gnueabi)
set(KIV_QEMU_CPU arm926)
include(${CMAKE_CURRENT_LIST_DIR}/arm-cross.cmake)
