# Application framework: timers, the event loop with its socket registry, start-up and options.
kiv_gtest(timer_test SOURCES timer_test.cpp LIBS kiv_timer TIMEOUT 60)
kiv_gtest(app_loop_test SOURCES app_loop_test.cpp LIBS kiv_app kiv_sandbox kiv_log_capture TIMEOUT 60)
kiv_gtest(app_options_test SOURCES app_options_test.cpp LIBS kiv_app kiv_log_capture SANDBOX TIMEOUT 60)
