/*
 * Checks that the IDevice registry holds no factory function before a registration.
 */
#include "vexlar/mods/device.hpp"
#include "vexlar/mods/host_factory.hpp"

#include <gtest/gtest.h>

TEST(HostFactory, TheDeviceRegistryIsEmptyAtLoad) {
    EXPECT_TRUE(vexlar::mods::HostFactory<vexlar::mods::IDevice>::_factoryFunctions.empty());
}
