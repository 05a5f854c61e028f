# The installed init script driven through start, status and stop in a private namespace.
if(TARGET kiv_module AND TARGET kiv_store AND TARGET kiv_simsrv AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME init_script
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/initscript_test.sh ${CMAKE_BINARY_DIR}
                   $<TARGET_FILE:kiv_store> $<TARGET_FILE:kiv_simsrv>)
  set_tests_properties(init_script PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()
