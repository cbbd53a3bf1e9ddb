/*
 * Checks that the SDK user counters of the two device links exist, start at zero and do not share
 * a count.
 */
#include "vexlar/mods/baumer/baumer2_device_link.hpp"
#include "vexlar/mods/vimba/vimba_device_link.hpp"

#include <gtest/gtest.h>

using vexlar::mods::baumer::Baumer2DeviceLink;
using vexlar::mods::vimba::VimbaDeviceLink;

TEST(DeviceLink, SdkUserCountersStartAtZeroAndAreSeparate) {
    ASSERT_TRUE(Baumer2DeviceLink::baum.counter);
    ASSERT_TRUE(VimbaDeviceLink::vimb.counter);
    EXPECT_EQ(Baumer2DeviceLink::baum.counter->get_accessor()->users, 0);
    EXPECT_EQ(VimbaDeviceLink::vimb.counter->get_accessor()->users, 0);

    Baumer2DeviceLink::baum.counter->get_mutable_accessor()->users += 1;
    EXPECT_EQ(Baumer2DeviceLink::baum.counter->get_accessor()->users, 1);
    EXPECT_EQ(VimbaDeviceLink::vimb.counter->get_accessor()->users, 0);
    // Takes the added user back, since the counter is static and would carry the 1 into later
    // tests.
    Baumer2DeviceLink::baum.counter->get_mutable_accessor()->users -= 1;
}
