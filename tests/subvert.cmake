# The kiv_module binary attacked as another local user and by an administrator's mistakes: option
# files that would hang a reload, a stalled log, a store that answers out of turn, a wait the
# kernel refuses, an exhausted descriptor table, a run directory swapped under the daemon.
kiv_gtest(subvert_test SOURCES subvert_test.cpp RIG DAEMON LABELS e2e TIMEOUT 180)
