# The packagers' switches: KIV_WERROR=OFF drops -Werror, KIV_STATIC_LIBSTDCXX leaves the daemon
# needing only the C library. A separate configure and build of the daemon alone.
if(TARGET kiv_module AND NOT CMAKE_CROSSCOMPILING)
  set(kiv_build_hardened 0)
  if(KIV_HARDEN AND NOT KIV_SANITIZE AND NOT KIV_FUZZ)
    set(kiv_build_hardened 1)
  endif()
  add_test(NAME build_options
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/build_options_test.sh ${PROJECT_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR} ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER}
                   ${kiv_build_hardened})
  set_tests_properties(build_options PROPERTIES TIMEOUT 600)
endif()
# The daemon of this very build, as it is (host or cross): nothing beyond the C library, the
# hardening of a default build, and on ARM no glibc symbol version past the stated floor.
if(TARGET kiv_module AND NOT KIV_STATIC AND NOT KIV_SANITIZE AND CMAKE_OBJDUMP)
  set(kiv_needed_args)
  if(KIV_HARDEN AND NOT KIV_FUZZ)
    list(APPEND kiv_needed_args --hardened)
  endif()
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    list(APPEND kiv_needed_args --floor ${PROJECT_SOURCE_DIR}/cmake/glibc_floor.txt)
  endif()
  add_test(NAME needed_libs
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/needed_libs_test.sh ${kiv_needed_args}
                   $<TARGET_FILE:kiv_module> ${CMAKE_OBJDUMP})
endif()
# The daemon's own division helpers on ARM, linked into the test as into the daemon.
if(TARGET kiv_module AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  kiv_gtest(build_options_divide_test
            SOURCES build_options_divide_test.cpp ${PROJECT_SOURCE_DIR}/daemon/arith.cpp TIMEOUT 60)
endif()
