# What the musl toolchain files share: the daemon alone, linked statically against Debian's
# multiarch musl (musl-dev:<arch>, under /usr/lib/KIV_MUSL_TRIPLE and /usr/include/KIV_MUSL_TRIPLE)
# with the same glibc cross compiler as the dynamic build (KIV_ARM_TRIPLE). Plain compiler options
# take the C side: musl's headers in place of glibc's, its start files and libraries for the
# link. The compiler's own libstdc++ headers come in front of musl's (they #include_next the C
# headers), and musl-libstdcxx.h, included first in every C++ source, answers the one question
# those headers ask of glibc. The daemon uses nothing of libstdc++ beyond what the headers
# define inline (no locale, no stream): see README, "Static musl builds".
# The stand-ins and tests stay on glibc: they run from the dynamic build of the same target,
# with KIV_TEST_MODULE naming this daemon (scripts/test.sh, stage musl).
include(${CMAKE_CURRENT_LIST_DIR}/arm-cross.cmake)
if(NOT EXISTS /usr/lib/${KIV_MUSL_TRIPLE}/libc.a OR NOT EXISTS /usr/include/${KIV_MUSL_TRIPLE}/stdio.h)
  message(FATAL_ERROR "no musl under /usr/lib/${KIV_MUSL_TRIPLE}: install musl-dev:${KIV_MUSL_ARCH}")
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE kiv_gcc_major
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(kiv_cxx_headers /usr/${KIV_ARM_TRIPLE}/include/c++/${kiv_gcc_major})
if(NOT EXISTS ${kiv_cxx_headers}/${KIV_ARM_TRIPLE}/bits/c++config.h)
  message(FATAL_ERROR "no C++ headers of ${CMAKE_CXX_COMPILER} under ${kiv_cxx_headers}")
endif()
# The compiler's own C headers (stddef.h and the like) stay; glibc's give way to musl's. -B makes
# musl's directory the first place for the start files and the libraries of the link.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE kiv_gcc_headers OUTPUT_STRIP_TRAILING_WHITESPACE)
set(kiv_c_headers "-nostdinc -isystem /usr/include/${KIV_MUSL_TRIPLE} -isystem ${kiv_gcc_headers}")
string(APPEND CMAKE_C_FLAGS_INIT " ${kiv_c_headers}")
string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${kiv_cxx_headers}"
       " -isystem ${kiv_cxx_headers}/${KIV_ARM_TRIPLE} ${kiv_c_headers}"
       " -include ${CMAKE_CURRENT_LIST_DIR}/musl-libstdcxx.h")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -B/usr/lib/${KIV_MUSL_TRIPLE}/")
# Every program of this toolchain is static (CMake's own test programs too): the glibc compiler's
# shared C++ run-time belongs to glibc. Of the static one, nothing is linked in: nothing here
# calls it.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -static")
set(CMAKE_FIND_ROOT_PATH /usr/lib/${KIV_MUSL_TRIPLE} /usr/include/${KIV_MUSL_TRIPLE})
# One file with no run-time dependency; the tests and stand-ins of this toolchain would be musl
# programs too, and are built by the glibc toolchain instead.
set(KIV_STATIC ON CACHE BOOL "Link the daemon fully statically")
set(KIV_BUILD_TESTS OFF CACHE BOOL "Build the test suite")
set(KIV_BUILD_TOOLS OFF CACHE BOOL "Build the stand-in peers")
