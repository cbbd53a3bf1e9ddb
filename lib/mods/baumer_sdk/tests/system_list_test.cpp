/*
 * Checks the way from the system list down to a camera's nodes, and the errors met when a step is
 * out of order or a resource is taken. Each level must be open before the list below it can be
 * refreshed: system, interface, device. Tests about one of these steps walk the levels by hand,
 * while the others use find_device, which leaves the device closed, or open_device. The system
 * list is a single shared instance, and the simulated world cannot be reset while it is loaded.
 */
#include "sim_fixture.hpp"

#include "vexlar/common/exceptions.hpp"

#include <utility>

using BGAPI2::Exceptions::IException;
using BGAPI2::Exceptions::ResourceInUseException;

TEST_F(SimWorld, OneSystemListListsTheSystemsInOrderAndWorksAgainAfterItsRelease) {
    world().add_system("Other", "other");
    auto* const list = BGAPI2::SystemList::GetInstance();
    EXPECT_EQ(BGAPI2::SystemList::GetInstance(), list);
    list->Refresh();
    std::vector<std::pair<std::string, std::string>> seen;
    for (auto const& [key, system] : *list) seen.emplace_back(key, system->GetVendor());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"baumer", "Baumer"}, {"other", "Other"}}));

    // The old list pointer must not be used after this; the code below asks for the instance
    // again. The systems belong to the world and survive the release, so the new list has 2
    // entries again.
    BGAPI2::SystemList::ReleaseInstance();
    one_camera();
    auto* const device = open_device("S1");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(BGAPI2::SystemList::GetInstance()->size(), 2u);
    EXPECT_EQ(device->GetModel(), "SimCam");
}

TEST_F(SimWorld, TheWorldIsNotResetWhileTheSystemListIsLoaded) {
    // Getting the instance is enough to count as loaded, even without a Refresh.
    BGAPI2::SystemList::GetInstance();
    EXPECT_THROW(world().reset(), vexlar::common::exception_invalid_state);
}

TEST_F(SimWorld, ListsNeedTheirParentOpen) {
    one_camera();
    auto* const list = BGAPI2::SystemList::GetInstance();
    list->Refresh();
    auto* const system = list->begin()->second;
    // A closed system is already listed and reachable, but its interfaces cannot be scanned. The
    // same holds one level down for a closed interface and its devices.
    EXPECT_THROW(system->GetInterfaces()->Refresh(100), IException);
    system->Open();
    system->GetInterfaces()->Refresh(100);
    auto* const interface = system->GetInterfaces()->begin()->second;
    EXPECT_THROW(interface->GetDevices()->Refresh(100), IException);
}

TEST_F(SimWorld, AnAbsentNodeIsNotPresentAndReachingItThrowsWithItsThreeTexts) {
    auto setup = camera("S1");
    setup.absent_nodes = {"Flash"};
    one_camera("U3V", setup);
    auto* const device = open_device("S1");
    ASSERT_NE(device, nullptr);
    // A node taken away from this camera and a name that never existed must look the same to the
    // caller.
    for (std::string const name : {"Flash", "NoSuchNode"}) {
        EXPECT_FALSE(device->GetRemoteNodeList()->GetNodePresent(name));
        EXPECT_EQ(device->GetRemoteNodeList()->find(name), device->GetRemoteNodeList()->end());
        try {
            device->GetRemoteNode(name);
            // ADD_FAILURE records the error without leaving the test, so the second name is still
            // tried.
            ADD_FAILURE() << name << " was reached";
        } catch (IException const& error) {
            EXPECT_FALSE(error.GetType().empty());
            EXPECT_FALSE(error.GetErrorDescription().empty());
            EXPECT_FALSE(error.GetFunctionName().empty());
        }
    }
    // Guards against a lookup that finds nothing at all, which would pass the checks above.
    EXPECT_TRUE(device->GetRemoteNodeList()->GetNodePresent("TriggerMode"));
}

TEST_F(SimWorld, ACameraHeldElsewhereOpensOnlyWhenReleased) {
    one_camera();
    world().hold_camera_elsewhere("S1", true);
    auto* const device = find_device("S1");
    ASSERT_NE(device, nullptr);
    // A camera in use elsewhere is still listed; its status tells so before any attempt to open
    // it.
    EXPECT_EQ(device->GetAccessStatus(), "BUSY");
    EXPECT_THROW(device->OpenExclusive(), ResourceInUseException);
    EXPECT_THROW(device->OpenReadOnly(), ResourceInUseException);  // no read-only access over USB
    EXPECT_FALSE(device->IsOpen());

    world().hold_camera_elsewhere("S1", false);
    device->OpenExclusive();
    EXPECT_TRUE(device->IsOpen());
    EXPECT_EQ(device->GetAccessStatus(), "RW");
    // A second open fails even for the holder, so opening is not counted and one Close is enough.
    EXPECT_THROW(device->OpenExclusive(), IException);
    device->Close();
    EXPECT_FALSE(device->IsOpen());
}

TEST_F(SimWorld, AGigEVisionCameraHeldElsewhereOpensReadOnlyAndRefusesWrites) {
    auto setup = camera("S1");
    setup.user_id = "calibrated-7";
    one_camera("GEV", setup);
    world().hold_camera_elsewhere("S1", true);
    auto* const device = find_device("S1");
    // Over GigE Vision a second party may still read. The same call throws for the USB camera in
    // the test above.
    device->OpenReadOnly();
    EXPECT_EQ(device->GetAccessStatus(), "RO");
    EXPECT_EQ(device->GetRemoteNode("DeviceUserID")->GetValue(), "calibrated-7");
    EXPECT_FALSE(device->GetRemoteNode("LineMode")->IsWriteable());
    EXPECT_THROW(device->GetRemoteNode("TriggerMode")->SetValue("On"), IException);
    EXPECT_THROW(device->GetRemoteNode("AcquisitionStop")->Execute(), IException);
    // Refused writes and commands leave no entry, so the journal shows only what reached the
    // camera.
    EXPECT_TRUE(world().journal("S1").empty());
}

TEST_F(SimWorld, ScanningAnInterfaceInUseThrowsResourceInUse) {
    one_camera();
    world().hold_interface_elsewhere("if0", true);
    auto* const list = BGAPI2::SystemList::GetInstance();
    list->Refresh();
    auto* const system = list->begin()->second;
    system->Open();
    system->GetInterfaces()->Refresh(100);
    auto* const interface = system->GetInterfaces()->begin()->second;
    EXPECT_THROW(interface->Open(), ResourceInUseException);
    // The interface is closed here too, but the exception is the specific one, so a caller can
    // tell an occupied interface from one it forgot to open.
    EXPECT_THROW(interface->GetDevices()->Refresh(100), ResourceInUseException);
    world().hold_interface_elsewhere("if0", false);
    // The same interface object works once the hold is gone; the list above it needs no new
    // Refresh.
    interface->Open();
    interface->GetDevices()->Refresh(100);
    EXPECT_EQ(interface->GetDevices()->size(), 1u);
}

TEST_F(SimWorld, GigEVisionAddressesAreInTheInterfaceAndDeviceNodes) {
    // An address is one integer with its first octet in the highest byte. The mask 0xFFFFFF00
    // keeps the upper three bytes, which end in 01 for the adapter and 02 for the camera: the two
    // are in different subnets, and the camera is found all the same.
    world().add_interface("baumer", "eth0", "GEV", {"Adapter 1", 0xC0A8010A, 0xFFFFFF00});
    auto setup = camera("S1");
    setup.ip_address = 0xC0A80207;
    setup.subnet_mask = 0xFFFFFF00;
    world().add_camera("eth0", setup);
    auto* const device = find_device("S1");
    ASSERT_NE(device, nullptr);
    // The device's own nodes are readable while it is closed.
    EXPECT_EQ(device->GetNode("GevDeviceIPAddress")->GetInt(), 0xC0A80207);
    EXPECT_EQ(device->GetNode("GevDeviceSubnetMask")->GetInt(), 0xFFFFFF00);
    // Remote nodes live in the camera and need an open device, unlike the nodes read just before.
    EXPECT_THROW(device->GetRemoteNodeList(), IException);
    auto* const interface = device->GetParent();
    EXPECT_EQ(interface->GetDisplayName(), "Adapter 1");
    EXPECT_EQ(interface->GetTLType(), "GEV");
    EXPECT_EQ(interface->GetNode("GevInterfaceSubnetIPAddress")->GetInt(), 0xC0A8010A);
    EXPECT_EQ(interface->GetNode("GevInterfaceSubnetMask")->GetInt(), 0xFFFFFF00);
    auto* const wait = interface->GetNode("PnPWaitTime");
    // The lower limit is itself an allowed value.
    wait->SetInt(wait->GetIntMin());
    device->OpenExclusive();
    // Written through the device's own node, not a remote one; the world reports the value as
    // text.
    device->GetNode("DeviceStreamChannelPacketSize")->SetInt(8192);
    EXPECT_EQ(world().node_value("S1", "DeviceStreamChannelPacketSize"), "8192");
}
