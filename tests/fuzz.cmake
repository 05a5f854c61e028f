# The fuzz targets' committed corpora, replayed as ordinary tests: each target's source is built
# with a plain main that feeds it every corpus file once. The libFuzzer builds of the same
# sources live in tests/fuzz/CMakeLists.txt (configured with -DKIV_FUZZ=ON, see scripts/fuzz.sh).
#
# kiv_fuzz_replay(<target> LIBS ... [SOURCES ...] [SANDBOX])
# SANDBOX targets enter the private sandbox themselves and exit 77 (skipped) where it is not
# available.
function(kiv_fuzz_replay target)
  cmake_parse_arguments(F "SANDBOX" "" "SOURCES;LIBS;LINK_OPTIONS" ${ARGN})
  foreach(lib ${F_LIBS} kiv_sandbox)
    if(NOT TARGET ${lib})
      message(STATUS "fuzz replay ${target} skipped: ${lib} not built yet")
      return()
    endif()
  endforeach()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  set(name fuzz_${target}_replay)
  add_executable(${name} ${dir}/${target}.cpp ${dir}/replay_main.cpp ${dir}/fuzz_support.cpp
                 ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${dir})
  target_link_libraries(${name} PRIVATE ${F_LIBS} kiv_sandbox Threads::Threads)
  if(F_LINK_OPTIONS)
    target_link_options(${name} PRIVATE ${F_LINK_OPTIONS})
  endif()
  file(GLOB seeds CONFIGURE_DEPENDS ${dir}/corpus/${target}/*)
  list(SORT seeds)
  add_test(NAME ${name} COMMAND ${name} ${seeds})
  set(labels fuzz quick)
  if(F_SANDBOX)
    list(APPEND labels sandbox)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 LABELS "${labels}")
endfunction()

kiv_fuzz_replay(config_file LIBS kiv_app)
kiv_fuzz_replay(command_line LIBS kiv_app)
kiv_fuzz_replay(sock_aton LIBS kiv_sockaddr)
kiv_fuzz_replay(hosts_file LIBS kiv_daemon_fixture kiv_daemon_core SANDBOX)
kiv_fuzz_replay(store_reply LIBS kiv_syscfg kiv_tools_store SANDBOX)
foreach(t server_datagram modem_datagram serial_chunk)
  kiv_fuzz_replay(${t} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/channel_rig.cpp
                  LIBS kiv_daemon_fixture kiv_daemon_core SANDBOX)
endforeach()
kiv_fuzz_replay(module_monitor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/channel_rig.cpp
                LIBS kiv_daemon_fixture kiv_daemon_core kiv_tools_store SANDBOX)
include(${CMAKE_CURRENT_SOURCE_DIR}/fuzz/wrap.cmake)
kiv_fuzz_replay(settings LIBS kiv_daemon_fixture kiv_daemon_core SANDBOX
                LINK_OPTIONS ${kiv_settings_wrap})
