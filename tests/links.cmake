# The module links of the kiv_module binary against the stand-in peers and a local attacker,
# one sandbox per scenario.
kiv_gtest(links_test SOURCES links_test.cpp RIG DAEMON LABELS e2e TIMEOUT 120)
