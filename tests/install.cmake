# The install tree, once the daemon is built.
if(TARGET kiv_module)
  include(GNUInstallDirs)
  add_test(NAME install_tree
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_INSTALL_FULL_SBINDIR} ${CMAKE_INSTALL_FULL_SYSCONFDIR}
                   ${CMAKE_INSTALL_PREFIX}/lib/systemd/system ${CMAKE_INSTALL_FULL_MANDIR})
  set_tests_properties(install_tree PROPERTIES TIMEOUT 120)
endif()
