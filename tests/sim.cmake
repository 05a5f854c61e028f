# A simulated long life: the daemon's modules and loop on a simulated clock with the stand-in
# peers on real sockets in the sandbox, 30 simulated days in every build (about 45 s on the
# host, 2.5 to 4 minutes under the emulator or the sanitizers). KIV_SIM_DAYS sets the span and
# KIV_SIM_SEED repeats a run.
kiv_gtest(sim_life_test SOURCES sim_life_test.cpp sim_world.cpp
          LIBS kiv_daemon_core kiv_lib kiv_tools_simsrv kiv_tools_modemctl kiv_sandbox SANDBOX
          LABELS sim TIMEOUT 900)
if(TARGET sim_life_test)
  target_include_directories(sim_life_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
