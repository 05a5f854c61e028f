# The kiv_module binary attacked as another local user and by an administrator's mistakes: option
# files that would hang a reload, a stalled log, a store that answers out of turn, a wait the
# kernel refuses, an exhausted descriptor table, a run directory swapped under the daemon.
kiv_gtest(subvert_test SOURCES subvert_test.cpp faults_util.cpp RIG DAEMON FASTCLOCK LABELS e2e
          TIMEOUT 180)
if(TARGET subvert_test)
  # The timed wait refused as a system-call filter refuses it comes from the fault library.
  target_compile_definitions(subvert_test PRIVATE
    KIV_FAULTINJECT_PATH="$<TARGET_FILE:kiv_faultinject>")
  # KIV_CROSS_EMULATED comes with FASTCLOCK.
  if(KIV_SANITIZE)
    target_compile_definitions(subvert_test PRIVATE KIV_SANITIZED=1)
  endif()
  add_dependencies(subvert_test kiv_faultinject)
endif()
# The unit's system-call filter holds the timed wait.
add_test(NAME unit_filter COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/unit_filter_test.sh
                                  ${CMAKE_SOURCE_DIR}/dist/kiv_module.service.in)
set_tests_properties(unit_filter PROPERTIES TIMEOUT 30 SKIP_RETURN_CODE 77)
