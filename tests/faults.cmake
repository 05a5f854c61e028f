# Reliability: fault scenarios, the soak and a run under valgrind, all against the kiv_module
# binary with the stand-in peers of the end-to-end rig, one sandbox per scenario.

set(fault_support faults_util.cpp)
# The port cycle takes some 15 s on the fast clock; the rest a few seconds each.
kiv_gtest(faults_test SOURCES faults_test.cpp ${fault_support} RIG DAEMON FASTCLOCK
          LABELS faults TIMEOUT 300)
# Ten minutes by default; KIV_SOAK_SECONDS makes it shorter (or longer).
kiv_gtest(soak_test SOURCES soak_test.cpp ${fault_support} RIG DAEMON FASTCLOCK
          LABELS soak TIMEOUT 1200)
if(TARGET soak_test)
  target_compile_definitions(soak_test PRIVATE KIV_SOAK_FIGURES="${CMAKE_BINARY_DIR}/soak-figures.txt")
  if(KIV_SANITIZE)
    target_compile_definitions(soak_test PRIVATE KIV_SOAK_NO_RSS_LIMIT=1)
  endif()
endif()

find_program(KIV_VALGRIND valgrind)
# Valgrind 3.19 cannot read the DWARF 5 debug information that Clang 14 writes (it gives up on
# the binary), so the run is made on the GCC build only.
if(TARGET kiv_module AND KIV_VALGRIND AND NOT CMAKE_CROSSCOMPILING AND NOT KIV_SANITIZE
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The rig starts whatever KIV_MODULE_PATH names; this one runs the daemon under valgrind with
  # its report in the scenario's private /tmp.
  set(kiv_valgrind_wrapper ${CMAKE_CURRENT_BINARY_DIR}/kiv_module_valgrind.sh)
  file(GENERATE OUTPUT ${kiv_valgrind_wrapper} CONTENT
"#!/bin/sh
exec ${KIV_VALGRIND} --leak-check=full --track-fds=yes --error-exitcode=99 \\
  --errors-for-leak-kinds=definite,indirect --log-file=/tmp/valgrind-kiv.log \\
  $<TARGET_FILE:kiv_module> \"$@\"
"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  kiv_gtest(valgrind_test SOURCES valgrind_test.cpp ${fault_support} RIG DAEMON
            MODULE ${kiv_valgrind_wrapper} FASTCLOCK LABELS valgrind TIMEOUT 300)
endif()

# The fault-injection loop: a preloaded library fails the Nth call of one library function, and
# the loop runs the daemon's scenario for every function and N. Like the fast clock, the library
# must not carry the sanitizer runtime.
add_library(kiv_faultinject SHARED support/faultinject.c)
target_link_libraries(kiv_faultinject PRIVATE ${CMAKE_DL_LIBS})
target_compile_options(kiv_faultinject PRIVATE -Wno-missing-prototypes)
if(KIV_SANITIZE)
  target_compile_options(kiv_faultinject PRIVATE -fno-sanitize=all)
  target_link_options(kiv_faultinject PRIVATE -fno-sanitize=all)
endif()
# The quick subset (first and last call of each function) in every build; the whole loop, some
# 6.5 minutes on two cores, under the label "faultloop", which only the GCC stage runs.
kiv_gtest(faultloop_test SOURCES faultloop_test.cpp ${fault_support} RIG DAEMON FASTCLOCK
          LABELS faults TIMEOUT 600)
if(TARGET faultloop_test)
  target_compile_definitions(faultloop_test PRIVATE
    KIV_FAULTINJECT_PATH="$<TARGET_FILE:kiv_faultinject>"
    KIV_FAULTLOOP_DIR="${CMAKE_CURRENT_BINARY_DIR}/faultloop")
  if(KIV_SANITIZE)
    target_compile_definitions(faultloop_test PRIVATE KIV_SANITIZED=1)
  endif()
  add_dependencies(faultloop_test kiv_faultinject)
  set_tests_properties(faultloop_test PROPERTIES ENVIRONMENT "GTEST_FILTER=FaultLoop.quick")
  add_test(NAME faultloop_full COMMAND faultloop_test --gtest_filter=FaultLoop.every_call)
  set_tests_properties(faultloop_full PROPERTIES LABELS faultloop TIMEOUT 1200 SKIP_RETURN_CODE 77
                       ENVIRONMENT "KIV_FAULTLOOP_FULL=1")
endif()
