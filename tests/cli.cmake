# The channel client: scenario tests against stand-in peers, and the daemon binary end to end.
kiv_gtest(cli_test SOURCES cli_test.cpp LIBS kiv_daemon_fixture kiv_daemon_core kiv_lib
          SANDBOX LABELS daemon TIMEOUT 180)
kiv_gtest(cli_main_test SOURCES cli_main_test.cpp LIBS kiv_daemon_fixture kiv_daemon_core
          SANDBOX DAEMON LABELS daemon TIMEOUT 120)
# A cross-built test runs under an emulator, and so must the daemon it starts.
if(TARGET cli_main_test AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "|" kiv_emulator)
  target_compile_definitions(cli_main_test PRIVATE KIV_MODULE_EMULATOR="${kiv_emulator}")
endif()
