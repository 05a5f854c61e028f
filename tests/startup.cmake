# Start-up of the kiv_module binary: one daemon at a time, --help and --version, the trust of the
# configuration store's socket and the strict-mode setting, one sandbox per scenario.
kiv_gtest(startup_test SOURCES startup_test.cpp faults_util.cpp RIG DAEMON FASTCLOCK
          LABELS e2e TIMEOUT 240)
if(TARGET startup_test)
  target_compile_definitions(startup_test PRIVATE KIV_PROJECT_VERSION="${PROJECT_VERSION}")
endif()
