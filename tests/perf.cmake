# The pump's contract and the loop's wake-ups on a clock stepped by hand, and the registry's
# dispatch with readiness from epoll.
kiv_gtest(pump_test SOURCES pump_test.cpp LIBS kiv_daemon_core TIMEOUT 60)
kiv_gtest(wake_test SOURCES wake_test.cpp LIBS kiv_app kiv_timer TIMEOUT 60)
