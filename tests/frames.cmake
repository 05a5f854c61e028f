# The capture of kiv_simsrv -w read back through the frame dissector.
if(TARGET kiv_module AND TARGET kiv_simsrv AND TARGET kiv_modemctl AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME frame_dissector
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/frames_test.sh $<TARGET_FILE:kiv_module>
                   $<TARGET_FILE:kiv_simsrv> $<TARGET_FILE:kiv_modemctl>
                   ${PROJECT_SOURCE_DIR}/dist/kiv_frames.lua)
  set_tests_properties(frame_dissector PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
