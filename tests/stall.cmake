# The kiv_module binary's loop against peers that stall (store, name server, log reader), one
# sandbox per scenario.
kiv_gtest(stall_test SOURCES stall_test.cpp RIG DAEMON LABELS e2e TIMEOUT 120)
