// Test main for programs whose tests need the private sandbox: enters it once, before any
// test runs, so that every socket path, port and device the tests use is their own.
#include <cstdio>
#include <gtest/gtest.h>

#include "sandbox.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    if (!sandbox::enter(&why)) {
        std::fprintf(stderr, "skipped: cannot enter a private sandbox (%s)\n", why.c_str());
        return 77;
    }
    return RUN_ALL_TESTS();
}
