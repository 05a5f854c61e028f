# The channel client's hardening against bad peers and late names, on the kiv_module binary with
# the end-to-end rig. Waits up to half a minute in real time for a name's next lookup.
kiv_gtest(channel_test SOURCES channel_test.cpp RIG DAEMON LABELS e2e TIMEOUT 240)
