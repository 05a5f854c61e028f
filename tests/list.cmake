# The memory pool, the typed list and the byte queue: plain unit tests, no sandbox needed.
kiv_gtest(utils_test SOURCES utils_test.cpp LIBS kiv_utils kiv_log TIMEOUT 60)
kiv_gtest(queue_test SOURCES queue_test.cpp LIBS kiv_queue TIMEOUT 60)
# The list module holds the socket-address type record, so it links only with kiv_sockaddr.
kiv_gtest(datalist_test SOURCES datalist_test.cpp LIBS kiv_datalist kiv_utils kiv_sockaddr kiv_log
          TIMEOUT 60)
