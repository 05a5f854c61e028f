# The channel client's hardening against bad peers and late names, on the kiv_module binary with
# the end-to-end rig. The late name's next lookup comes on the fast clock.
kiv_gtest(channel_test SOURCES channel_test.cpp faults_util.cpp RIG DAEMON FASTCLOCK LABELS e2e
          TIMEOUT 240)
