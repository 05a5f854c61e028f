# The serial link against a pty as /dev/ttyS5 and a stand-in server: needs the sandbox.
kiv_gtest(uart_test SOURCES uart_test.cpp LIBS kiv_daemon_fixture kiv_daemon_core SANDBOX
          LABELS daemon TIMEOUT 120)
