/*
 * Unplugs and replugs a simulated camera, raises device events, and checks what a polling host
 * sees. Each test acts on the simulator through world() and observes the result through the BGAPI2
 * objects. Tests that expect an event register for polling before they cause it. Events wait in
 * bounded mailboxes, one per interface for plug and play and one per camera for device events, and
 * a successful poll takes one out.
 */
#include "sim_fixture.hpp"

using BGAPI2::Exceptions::IException;

namespace {

// Compares object addresses, not serial numbers, so a true result after a replug also shows that
// the refresh found the Device object made earlier instead of creating another.
bool listed(BGAPI2::Interface* interface, BGAPI2::Device* device) {
    interface->GetDevices()->Refresh(100);
    for (auto const& [key, listed_device] : *interface->GetDevices())
        if (listed_device == device) return true;
    return false;
}

}  // namespace

TEST_F(SimWorld, AnUnpluggedCameraIsReportedAnswersAsDisconnectedAndComesBack) {
    one_camera("GEV");
    auto* const device = open_device("S1");
    auto* const interface = device->GetParent();
    interface->RegisterPnPEvent(BGAPI2::EventMode::Polling);
    BGAPI2::PnPEvent event;
    // Registering does not report a camera that is already plugged in, so the mailbox starts
    // empty.
    EXPECT_FALSE(interface->GetPnPEvent(&event, 5));

    world().unplug("S1");
    ASSERT_TRUE(interface->GetPnPEvent(&event, 5));
    // Type 0 comes with the removal; the replug below delivers type 1.
    EXPECT_EQ(event.GetPnPType(), 0);
    EXPECT_EQ(event.GetSerialNumber(), "S1");
    EXPECT_TRUE(device->IsOpen());  // the host's handle, until it closes it
    EXPECT_EQ(device->GetAccessStatus(), "NOACCESS");
    EXPECT_THROW(device->GetRemoteNode("TriggerMode"), IException);
    // The device's own nodes need a plugged camera, not an open one, so this throws although
    // IsOpen() is still true.
    EXPECT_THROW(device->GetNode("GevDeviceIPAddress")->GetInt(), IException);
    EXPECT_THROW(device->OpenExclusive(), IException);
    EXPECT_FALSE(listed(interface, device));
    EXPECT_EQ(device->GetSerialNumber(), "S1");  // the object stays valid

    world().replug("S1");
    ASSERT_TRUE(interface->GetPnPEvent(&event, 5));
    EXPECT_EQ(event.GetPnPType(), 1);
    EXPECT_FALSE(device->IsOpen());  // a powered-up camera has no connection
    EXPECT_TRUE(listed(interface, device));
    device->OpenExclusive();
    EXPECT_EQ(device->GetRemoteNode("TriggerMode")->GetValue(), "Off");
}

TEST_F(SimWorld, AReplugPowersTheCameraUpWithItsFirstSettings) {
    one_camera();
    auto* const device = open_device("S1");
    device->GetRemoteNode("TriggerMode")->SetValue("On");
    world().unplug("S1");
    world().replug("S1");
    EXPECT_EQ(world().node_value("S1", "TriggerMode"), "Off");
    // The journal outlasts the power cycle, and the return of TriggerMode to Off is not a write,
    // so it adds no entry.
    EXPECT_EQ(world().journal("S1"), std::vector<std::string>{"TriggerMode=On"});
}

// A mailbox of one and a driver that polls late: the stale removal is dropped, the arrival stays.
TEST_F(SimWorld, PlugAndPlayEventsBeyondTheMailboxDropTheOldest) {
    world().add_interface("baumer", "if0", "U3V", {"", 0, 0, 1});
    world().add_camera("if0", camera("S1"));
    auto* const interface = find_device("S1")->GetParent();
    interface->RegisterPnPEvent(BGAPI2::EventMode::Polling);
    world().unplug("S1");
    world().replug("S1");
    // The removal fills the only place and the arrival pushes it out: one drop, one successful
    // poll of type 1, then an empty mailbox.
    EXPECT_EQ(world().pnp_events_dropped("if0"), 1u);
    BGAPI2::PnPEvent event;
    ASSERT_TRUE(interface->GetPnPEvent(&event, 5));
    EXPECT_EQ(event.GetPnPType(), 1);
    EXPECT_FALSE(interface->GetPnPEvent(&event, 5));
}

TEST_F(SimWorld, UnregisteredPlugAndPlayEventsAreNotPolled) {
    one_camera();
    auto* const interface = find_device("S1")->GetParent();
    world().unplug("S1");
    BGAPI2::PnPEvent event;
    // find_device has opened the interface, so it is the missing registration that makes this
    // throw instead of returning false.
    EXPECT_THROW(interface->GetPnPEvent(&event, 5), IException);
}

TEST_F(SimWorld, ARaisedDeviceEventWithItsNotificationOnIsPolled) {
    one_camera();
    auto* const device = open_device("S1");
    auto* const selector = device->GetRemoteNode("EventSelector");
    EXPECT_TRUE(selector->GetEnumNodeList()->GetNodePresent("TriggerSkipped"));
    EXPECT_TRUE(device->GetRemoteNode("EventNotification")->GetEnumNodeList()->GetNodePresent("On"));
    // The selector decides which event the EventNotification write applies to, so it has to be set
    // first.
    selector->SetValue("TriggerSkipped");
    device->GetRemoteNode("EventNotification")->SetValue("On");
    device->RegisterDeviceEvent(BGAPI2::EventMode::Polling);

    world().raise_event("S1", "ExposureEnd");  // its notification is off
    world().raise_event("S1", "TriggerSkipped");
    BGAPI2::DeviceEvent event;
    ASSERT_TRUE(device->GetDeviceEvent(&event, 5));
    EXPECT_EQ(event.GetName(), "TriggerSkipped");
    EXPECT_FALSE(device->GetDeviceEvent(&event, 5));
}

TEST_F(SimWorld, DeviceEventsBeyondTheMailboxDropTheOldest) {
    auto setup = camera("S1");
    // With room for one, the second raise displaces the first: one drop is counted, the first poll
    // succeeds and the second finds nothing.
    setup.event_capacity = 1;
    one_camera("U3V", setup);
    auto* const device = open_device("S1");
    device->GetRemoteNode("EventSelector")->SetValue("TriggerSkipped");
    device->GetRemoteNode("EventNotification")->SetValue("On");
    device->RegisterDeviceEvent(BGAPI2::EventMode::Polling);
    world().raise_event("S1", "TriggerSkipped");
    world().raise_event("S1", "TriggerSkipped");
    EXPECT_EQ(world().device_events_dropped("S1"), 1u);
    BGAPI2::DeviceEvent event;
    EXPECT_TRUE(device->GetDeviceEvent(&event, 5));
    EXPECT_FALSE(device->GetDeviceEvent(&event, 5));
}
