# The gateway in a box: this ARM build installed into Debian's armhf kernel with a BusyBox
# initramfs, booted in qemu-system-arm and checked from the host (scripts/gateway). Registered
# only in an ARM build configured with KIV_GATEWAY_TEST=ON (scripts/test.sh's gateway stage):
# it downloads two Debian packages and boots a whole system, which no other stage wants.
if(TARGET kiv_tools_simsrv)
  # The bench's floor program, for the cost figures measured in the same guest.
  add_executable(kiv_gateway_floor ${PROJECT_SOURCE_DIR}/bench/floor.cpp)
  target_link_libraries(kiv_gateway_floor PRIVATE kiv_tools_simsrv)
  set_target_properties(kiv_gateway_floor PROPERTIES OUTPUT_NAME kiv_floor
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/gateway)
endif()
# The modules of the bench's pseudo-terminal channels.
add_executable(kiv_gateway_load ${PROJECT_SOURCE_DIR}/bench/gateway_load.cpp)
set_target_properties(kiv_gateway_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/gateway)
add_test(NAME gateway_test
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/gateway/stage.sh ${CMAKE_BINARY_DIR})
set_tests_properties(gateway_test PROPERTIES LABELS gateway TIMEOUT 600)
