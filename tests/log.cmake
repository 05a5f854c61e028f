# The log module; writes one temporary file, so it runs in the sandbox.
kiv_gtest(log_test SOURCES log_test.cpp LIBS kiv_log kiv_log_capture SANDBOX TIMEOUT 60)
