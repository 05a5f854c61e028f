# The timed behaviours after quiet spells of 36 minutes to 10 years, on the stepped clock, and
# the timer module's long periods. Not labelled long: they take seconds, and the ARM stages run
# them under qemu, where the 32-bit sums they guard against live.
kiv_gtest(longtime_test SOURCES longtime_test.cpp LIBS kiv_daemon_fixture kiv_tools_store SANDBOX
          LABELS daemon TIMEOUT 180)
