# The reload's store read against the stand-in store, on stepped clocks; sandboxed so that the
# store's path "/tmp/.syscfg-server" is the test's own.
kiv_gtest(reload_test SOURCES reload_test.cpp LIBS kiv_daemon_fixture kiv_tools_store SANDBOX
          TIMEOUT 60)
