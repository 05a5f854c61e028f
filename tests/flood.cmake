# Floods from the server's address: the bound of the duplicate list and the lines that a flood
# would repeat for every frame, on the stepped clock.
kiv_gtest(flood_test SOURCES flood_test.cpp LIBS kiv_daemon_fixture kiv_daemon_core kiv_lib
          SANDBOX LABELS daemon TIMEOUT 120)
