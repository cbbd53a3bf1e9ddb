#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Fresh-process cases re-run the program instead of forking a process that may already hold threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No GPU here: every GPU path runs on the device layer's host back end.
    vexlar::device::use_host_backend();
    return RUN_ALL_TESTS();
}
