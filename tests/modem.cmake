# The modem-control link and the module monitor, run against stand-in peers on real sockets.
kiv_gtest(modem_link_test SOURCES modem_link_test.cpp LIBS kiv_daemon_fixture SANDBOX TIMEOUT 120)
kiv_gtest(mmon_test SOURCES mmon_test.cpp LIBS kiv_daemon_fixture kiv_tools_store SANDBOX TIMEOUT 120)
