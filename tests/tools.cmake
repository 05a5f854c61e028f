# The stand-in peers themselves.
kiv_gtest(simsrv_test SOURCES simsrv_test.cpp LIBS kiv_tools_simsrv kiv_md5 SANDBOX TIMEOUT 60)
kiv_gtest(modemctl_test SOURCES modemctl_test.cpp LIBS kiv_tools_modemctl SANDBOX TIMEOUT 60)
