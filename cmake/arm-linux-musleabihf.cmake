# Static daemon for an ARMv7 hard-float gateway of any C library: Debian's musl-dev:armhf with
# the armhf cross compiler (see arm-musl.cmake). Thumb-2, the compiler's default mode.
set(KIV_ARM_TRIPLE arm-linux-gnueabihf)
set(KIV_MUSL_TRIPLE arm-linux-musleabihf)
set(KIV_MUSL_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/arm-musl.cmake)
