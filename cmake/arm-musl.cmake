# What the musl toolchain files share: the daemon alone, linked statically against Debian's
# multiarch musl (musl-dev:<arch>, under /usr/lib/KIV_MUSL_TRIPLE and /usr/include/KIV_MUSL_TRIPLE)
# with the same glibc cross compiler as the dynamic build (KIV_ARM_TRIPLE). Debian's
# musl-gcc.specs takes the C side: musl's headers in place of glibc's, its start files and
# libraries for the link. It knows no C++, so the compiler's own libstdc++ headers come back in
# front of musl's (they #include_next the C headers), and musl-libstdcxx.specs answers the one
# question those headers ask of glibc. The daemon uses nothing of libstdc++ beyond what the
# headers define inline (no locale, no stream): see README, "Static musl builds".
# The stand-ins and tests stay on glibc: they run from the dynamic build of the same target,
# with KIV_TEST_MODULE naming this daemon (scripts/test.sh, stage musl).
include(${CMAKE_CURRENT_LIST_DIR}/arm-cross.cmake)
set(KIV_MUSL_SPECS /usr/lib/${KIV_MUSL_TRIPLE}/musl-gcc.specs)
if(NOT EXISTS ${KIV_MUSL_SPECS})
  message(FATAL_ERROR "${KIV_MUSL_SPECS} is missing: install musl-dev:${KIV_MUSL_ARCH}")
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE kiv_gcc_major
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(kiv_cxx_headers /usr/${KIV_ARM_TRIPLE}/include/c++/${kiv_gcc_major})
if(NOT EXISTS ${kiv_cxx_headers}/${KIV_ARM_TRIPLE}/bits/c++config.h)
  message(FATAL_ERROR "no C++ headers of ${CMAKE_CXX_COMPILER} under ${kiv_cxx_headers}")
endif()
string(APPEND CMAKE_C_FLAGS_INIT " -specs=${KIV_MUSL_SPECS}")
string(APPEND CMAKE_CXX_FLAGS_INIT " -specs=${KIV_MUSL_SPECS}"
       " -specs=${CMAKE_CURRENT_LIST_DIR}/musl-libstdcxx.specs"
       " -isystem ${kiv_cxx_headers} -isystem ${kiv_cxx_headers}/${KIV_ARM_TRIPLE}")
# Every program of this toolchain is static (CMake's own test programs too): the glibc compiler's
# shared C++ run-time belongs to glibc. Of the static one, nothing is linked in: nothing here
# calls it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_FIND_ROOT_PATH /usr/lib/${KIV_MUSL_TRIPLE} /usr/include/${KIV_MUSL_TRIPLE})
# One file with no run-time dependency; the tests and stand-ins of this toolchain would be musl
# programs too, and are built by the glibc toolchain instead.
set(KIV_STATIC ON CACHE BOOL "Link the daemon fully statically")
set(KIV_BUILD_TESTS OFF CACHE BOOL "Build the test suite")
set(KIV_BUILD_TOOLS OFF CACHE BOOL "Build the stand-in peers")
