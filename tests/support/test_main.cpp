// The main of every test program: the simulated device must run before any
// test does. Listing the tests (CTest's discovery) needs no device.
#include "sim/client/sim_control.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests) && !quarnsim::WaitForDriver(2000)) {
        // The driver lives as long as the prefix's wineserver; bring it back.
        std::string error;
        if (!quarnsim::StartDriver(error)) {
            std::fprintf(stderr, "the simulated device is not running: %s\n", error.c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
