# The daemon across steps of the wall clock and at SIGTERM or SIGINT: the kiv_module binary with
# the stand-in peers of the end-to-end rig, one sandbox per scenario. The wall clock is stepped
# by the fast-clock library loaded into the daemon.
kiv_gtest(lifetime_test SOURCES lifetime_test.cpp faults_util.cpp RIG DAEMON FASTCLOCK
          LABELS e2e TIMEOUT 180)
