# The configuration store client against the stand-in store, on the real Unix datagram socket
# "/tmp/.syscfg-server": sandboxed so that path is the test's own.
kiv_gtest(syscfg_test SOURCES syscfg_test.cpp LIBS kiv_syscfg kiv_log kiv_tools_store SANDBOX
          TIMEOUT 60)
