# End-to-end: the kiv_module binary against the stand-in peers, one sandbox per scenario.
kiv_gtest(e2e_test SOURCES e2e_test.cpp RIG DAEMON LABELS e2e TIMEOUT 240)
