# Socket addresses, the channel's UDP socket, and the message digest.
kiv_gtest(sockaddr_test SOURCES sockaddr_test.cpp LIBS kiv_sockaddr kiv_log kiv_log_capture TIMEOUT 60)
# Binds ports, so it runs in the private network namespace.
kiv_gtest(net_utils_test SOURCES net_utils_test.cpp LIBS kiv_net_utils kiv_log kiv_log_capture SANDBOX TIMEOUT 60)
kiv_gtest(md5_test SOURCES md5_test.cpp LIBS kiv_md5 TIMEOUT 60)
