# Cross build for the gateway: ARM, little-endian, hard-float (ARMv7), Debian's cross compiler.
# Tests run under qemu-user through CMake's emulator setting, so ctest runs them as on the host.
set(KIV_ARM_TRIPLE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/arm-cross.cmake)
