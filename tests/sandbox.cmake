kiv_gtest(sandbox_test SOURCES sandbox_test.cpp SANDBOX TIMEOUT 60)
