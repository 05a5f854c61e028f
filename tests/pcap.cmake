# The capture writer of the stand-in server.
kiv_gtest(pcap_test SOURCES pcap_test.cpp LIBS kiv_tools_pcap SANDBOX TIMEOUT 60)
