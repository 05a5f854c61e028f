# The operator's console: the status query over the control socket, the status lines on SIGUSR1
# with the cause of a port change, and SIGHUP's reload, on the kiv_module binary.
kiv_gtest(control_test SOURCES control_test.cpp faults_util.cpp RIG DAEMON FASTCLOCK
          LABELS e2e TIMEOUT 240)
