# The install tree, once the daemon is built: laid out for two prefixes in DESTDIR stages.
if(TARGET kiv_module)
  add_test(NAME install_tree COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${CMAKE_BINARY_DIR}
                                     ${PROJECT_VERSION})
  set_tests_properties(install_tree PROPERTIES TIMEOUT 120)
endif()
