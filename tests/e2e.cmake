# End-to-end: the kiv_module binary against the stand-in peers, one sandbox per scenario.
if(TARGET kiv_module)
  set(e2e_libs kiv_tools_simsrv kiv_tools_modemctl kiv_tools_store kiv_sandbox)
  kiv_gtest(e2e_test SOURCES e2e_test.cpp e2e_rig.cpp LIBS ${e2e_libs} LABELS e2e TIMEOUT 240)
  # Waits for the 122 s silence of the server in real time.
  kiv_gtest(e2e_long_test SOURCES e2e_long_test.cpp e2e_rig.cpp LIBS ${e2e_libs}
            LABELS long TIMEOUT 200)
  foreach(t e2e_test e2e_long_test)
    if(TARGET ${t})
      target_compile_definitions(${t} PRIVATE KIV_MODULE_PATH="$<TARGET_FILE:kiv_module>")
      add_dependencies(${t} kiv_module)
    endif()
  endforeach()
endif()
