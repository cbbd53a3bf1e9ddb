/*
 * Pins the queue figures that a fake_cam gives through the IDevice interface, for the driver queue
 * and the hardware queue alike.
 */
#include "vexlar/mods/device.hpp"

#include "hspex_test/fake_cam.hpp"

#include <gtest/gtest.h>

TEST(Device, ACameraThatKeepsTheQueueDefaultsReportsSizesOneAndNothingUsed) {
    hspex_test::fake_cam const cam("c");
    vexlar::mods::IDevice const& device = cam;
    EXPECT_EQ(device.get_driver_queue_size(), 1);
    EXPECT_EQ(device.get_hardware_queue_size(), 1);
    EXPECT_EQ(device.get_driver_queue_used(), 0u);
    EXPECT_EQ(device.get_hardware_queue_used(), 0u);
}
