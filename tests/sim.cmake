# A simulated long life: the daemon's modules and loop on a simulated clock with the stand-in
# peers on real sockets in the sandbox: 30 simulated days of a fixed seed in every build, a
# few days of a fresh seed, and one short seed run twice that must replay exactly. A failing
# life prints its replay line (KIV_SIM_SEED=... KIV_SIM_DAYS=... KIV_SIM_FAULTS=...).
kiv_gtest(sim_life_test SOURCES sim_life_test.cpp sim_world.cpp sim_faults.cpp
          LIBS kiv_daemon_core kiv_lib kiv_tools_simsrv kiv_tools_modemctl kiv_sandbox SANDBOX
          LABELS sim TIMEOUT 900)
if(TARGET sim_life_test)
  target_include_directories(sim_life_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  # The fault wrappers define read, recv and recvfrom themselves, which the checked inline copies
  # of _FORTIFY_SOURCE's headers define too (Clang refuses the second definition).
  set_source_files_properties(sim_faults.cpp PROPERTIES COMPILE_OPTIONS "-U_FORTIFY_SOURCE")
  # The long life in one entry, the fresh seed's wide life and the replay in another, so that
  # they run side by side.
  set_tests_properties(sim_life_test PROPERTIES ENVIRONMENT "GTEST_FILTER=*weeks")
  add_test(NAME sim_life_fresh COMMAND sim_life_test)
  set_tests_properties(sim_life_fresh PROPERTIES ENVIRONMENT "GTEST_FILTER=-*weeks" TIMEOUT 900
                       SKIP_RETURN_CODE 77 LABELS sim)
endif()
