# Start-up of the kiv_module binary: one daemon at a time, --help and --version, the trust of the
# configuration store's socket and the strict-mode setting, one sandbox per scenario.
if(TARGET kiv_module AND TARGET kiv_fastclock)
  kiv_gtest(startup_test SOURCES startup_test.cpp e2e_rig.cpp faults_util.cpp
            LIBS kiv_tools_simsrv kiv_tools_modemctl kiv_tools_store kiv_sandbox
            LABELS e2e TIMEOUT 240)
  if(TARGET startup_test)
    target_compile_definitions(startup_test PRIVATE KIV_MODULE_PATH="$<TARGET_FILE:kiv_module>"
                               KIV_FASTCLOCK_PATH="$<TARGET_FILE:kiv_fastclock>"
                               KIV_PROJECT_VERSION="${PROJECT_VERSION}")
    add_dependencies(startup_test kiv_module)
  endif()
endif()
