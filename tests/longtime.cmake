# The timed behaviours after quiet spells of 36 minutes to 10 years, on the stepped clock, and
# the timer module's long periods. Not labelled long: they take seconds, and the ARM stages run
# them under qemu, where the 32-bit sums they guard against live.
kiv_gtest(longtime_test SOURCES longtime_test.cpp LIBS kiv_daemon_fixture kiv_tools_store SANDBOX
          LABELS daemon TIMEOUT 180)
# The binary late in life: files dated after 2038, and a kernel without epoll_create1 (a preload
# library takes it away; like the fast clock it must not carry the sanitizer runtime).
add_library(kiv_no_epoll SHARED support/no_epoll.c)
if(KIV_SANITIZE)
  target_compile_options(kiv_no_epoll PRIVATE -fno-sanitize=all)
  target_link_options(kiv_no_epoll PRIVATE -fno-sanitize=all)
endif()
kiv_gtest(longtime_daemon_test SOURCES longtime_daemon_test.cpp RIG DAEMON LABELS e2e TIMEOUT 120)
if(TARGET longtime_daemon_test)
  target_compile_definitions(longtime_daemon_test PRIVATE
                             KIV_NO_EPOLL_PATH="$<TARGET_FILE:kiv_no_epoll>")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    target_compile_definitions(longtime_daemon_test PRIVATE KIV_CROSS_EMULATED=1)
  endif()
  add_dependencies(longtime_daemon_test kiv_no_epoll)
endif()
