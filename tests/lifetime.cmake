# The daemon across steps of the wall clock and at SIGTERM or SIGINT: the kiv_module binary with
# the stand-in peers of the end-to-end rig, one sandbox per scenario. The wall clock is stepped
# by the fast-clock library (built in faults.cmake) loaded into the daemon.
if(TARGET kiv_module AND TARGET kiv_fastclock)
  kiv_gtest(lifetime_test SOURCES lifetime_test.cpp e2e_rig.cpp faults_util.cpp
            LIBS kiv_tools_simsrv kiv_tools_modemctl kiv_tools_store kiv_sandbox
            LABELS e2e TIMEOUT 180)
  if(TARGET lifetime_test)
    target_include_directories(lifetime_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(lifetime_test PRIVATE
                               KIV_MODULE_PATH="$<TARGET_FILE:kiv_module>"
                               KIV_FASTCLOCK_PATH="$<TARGET_FILE:kiv_fastclock>")
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      target_compile_definitions(lifetime_test PRIVATE KIV_CROSS_EMULATED=1)
    endif()
    add_dependencies(lifetime_test kiv_module kiv_fastclock)
  endif()
endif()
