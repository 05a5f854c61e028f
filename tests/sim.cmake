# A simulated long life: the daemon's modules and loop on a simulated clock with the stand-in
# peers on real sockets in the sandbox, 30 simulated days. KIV_SIM_DAYS sets the span and
# KIV_SIM_SEED repeats a run. Under the emulator and with the sanitizers the same work takes
# several times as long, so those builds simulate fewer days by default.
kiv_gtest(sim_life_test SOURCES sim_life_test.cpp sim_world.cpp
          LIBS kiv_daemon_core kiv_lib kiv_tools_simsrv kiv_tools_modemctl kiv_sandbox SANDBOX
          LABELS sim TIMEOUT 900)
if(TARGET sim_life_test)
  target_include_directories(sim_life_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    target_compile_definitions(sim_life_test PRIVATE KIV_SIM_DEFAULT_DAYS=5)
  elseif(KIV_SANITIZE)
    target_compile_definitions(sim_life_test PRIVATE KIV_SIM_DEFAULT_DAYS=5)
  endif()
endif()
