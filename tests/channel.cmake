# The channel client's hardening against bad peers and late names, on the kiv_module binary with
# the end-to-end rig. Waits up to half a minute in real time for a name's next lookup.
if(TARGET kiv_module)
  kiv_gtest(channel_test SOURCES channel_test.cpp e2e_rig.cpp
            LIBS kiv_tools_simsrv kiv_tools_modemctl kiv_tools_store kiv_sandbox
            LABELS e2e TIMEOUT 240)
  if(TARGET channel_test)
    target_compile_definitions(channel_test PRIVATE KIV_MODULE_PATH="$<TARGET_FILE:kiv_module>")
    add_dependencies(channel_test kiv_module)
  endif()
endif()
