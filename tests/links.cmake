# The module links of the kiv_module binary against the stand-in peers and a local attacker,
# one sandbox per scenario.
if(TARGET kiv_module)
  kiv_gtest(links_test SOURCES links_test.cpp e2e_rig.cpp
            LIBS kiv_tools_simsrv kiv_tools_modemctl kiv_tools_store kiv_sandbox
            LABELS e2e TIMEOUT 120)
  if(TARGET links_test)
    target_compile_definitions(links_test PRIVATE KIV_MODULE_PATH="$<TARGET_FILE:kiv_module>")
    add_dependencies(links_test kiv_module)
  endif()
endif()
