/*
 * Runs a device link against a simulated camera and checks how its data stream is opened, filled
 * with buffers and closed, and what a software trigger reports. Each case puts a camera into the
 * world first and makes the link from a state afterwards, then compares log lines, the journal and
 * node values with what is expected. Cases that look at the stream itself use a halted link and
 * reach the buffer list through the test access.
 */
#include "baumer_link_fixture.hpp"

namespace vexlar::mods::baumer::testing_support {
namespace {

using namespace std::chrono_literals;
using access = link_test_access;

// A GigE Vision camera "S1" at 192.168.1.20 behind the interface "If0" at 192.168.1.10.
void gev_camera(sim::world& world, sim::camera setup) {
    world.add_interface("baumer", "If0", "GEV", {"", 0xC0A8010A, 0xFFFFFF00});
    setup.ip_address = 0xC0A80114;
    setup.subnet_mask = 0xFFFFFF00;
    world.add_camera("If0", std::move(setup));
}

TEST_F(BaumerLink, ACameraWithoutDataStreamIsNotConnected) {
    auto setup = camera("S1");
    setup.stream_count = 0;
    one_camera(setup);
    auto link = make_link(make_state({}));
    EXPECT_TRUE(eventually([&] {
        return logged(
                   "Internal error in device node 'cam': memory stream could not be loaded. Try rebooting camera "
                   "and host PC.") >= 1;
    }));
    // Read only after the error was logged; asked earlier, the link could be offline merely
    // because it had not tried yet.
    EXPECT_FALSE(link->is_online());
}

TEST_F(BaumerLink, StreamDriverModelsApplyOnlyToGigEVisionCameras) {
    struct model_case {
        char const* name;
        bool gev;
        std::string model;
        std::string warning;  // empty: none
    };
    model_case const cases[] = {
        {"USB", false, "Socket",
         "Internal error in device node 'cam': cannot use setting GevStreamDriverModel, not a GEV device or node not "
         "present."},
        {"unknown model", true, "Bogus",
         "Internal error in device node 'cam': cannot use setting GevStreamDriverModel, invalid value."},
        {"known model", true, "Filter", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest calls SetUp once per test, so the rows call it themselves before adding S1
        // again. The warnings of the rows differ, so a count of one belongs to its own row.
        SetUp();
        if (c.gev)
            gev_camera(world(), camera("S1"));
        else
            one_camera();
        auto state = make_state({});
        // The model has to be in the state before the link is made from it.
        state->get_mutable_accessor()->stream_driver_model = c.model;
        auto link = make_link(state);
        EXPECT_TRUE(online(*link));
        if (c.warning.empty()) {
            EXPECT_EQ(world().node_value("S1", "StreamDriverModel"), "Filter");
        } else {
            EXPECT_EQ(logged(c.warning), 1u);
        }
    }
}

TEST_F(BaumerLink, AGigEVisionCameraWithoutOptionalValuesGetsNoWritesButReadBacks) {
    gev_camera(world(), camera("S1"));
    auto link = make_link(make_state({}));
    ASSERT_TRUE(online(*link));
    EXPECT_EQ(logged("device \"cam\" has Packet Size 1500"), 1u);
    EXPECT_EQ(logged("device \"cam\" has Packet Delay 0 (unit: device ticks)"), 1u);
    EXPECT_EQ(logged("device \"cam\" has Frame Transmission Delay 0 (unit: device ticks)"), 1u);
    for (auto const& entry : journal()) {
        // rfind with position 0 can match only at the start, which makes it a prefix test: no
        // entry may assign one of these three nodes.
        EXPECT_NE(entry.rfind("GevSCPD=", 0), 0u) << entry;
        EXPECT_NE(entry.rfind("GevSCFTD=", 0), 0u) << entry;
        EXPECT_NE(entry.rfind("DeviceStreamChannelPacketSize=", 0), 0u) << entry;
    }
    EXPECT_EQ(world().node_value("S1", "DeviceLinkHeartbeatTimeout"), "1e+07");  // 10 s
}

TEST_F(BaumerLink, OneBufferIsAddedAndQueued) {
    one_camera();
    auto state = make_state({});
    state->get_mutable_accessor()->device_buffer_count.set(1);
    auto link = halted_link(state);
    auto* const buffers = access::stream(*link)->GetBufferList();
    EXPECT_EQ(buffers->GetAnnouncedCount(), 1u);
    EXPECT_EQ(buffers->GetQueuedCount(), 1u);
}

TEST_F(BaumerLink, ClosingTwiceClosesOnce) {
    one_camera();
    auto link = halted_link(make_state({}));
    access::close_stream(*link);
    EXPECT_EQ(access::stream(*link), nullptr);
    // Still 0 after the first call: only the second one finds the stream gone.
    EXPECT_EQ(logged("cam stream already closed"), 0u);
    access::close_stream(*link);
    EXPECT_EQ(logged("cam stream already closed"), 1u);
}

TEST_F(BaumerLink, ABufferTheCameraKeepsDelaysClosingOnlyForABoundedTime) {
    one_camera();
    auto link = halted_link(make_state({}));
    auto* const buffers = access::stream(*link)->GetBufferList();
    world().inject("S1", simsensor::frame_fault::kept_buffer, false);
    ASSERT_TRUE(link->executeSoftwareTrigger());
    // Wait until exactly one buffer is out of the queue; closing earlier would not meet a kept
    // buffer.
    ASSERT_TRUE(eventually([&] { return buffers->GetQueuedCount() + 1 == buffers->GetAnnouncedCount(); }));
    auto const started = std::chrono::steady_clock::now();
    access::close_stream(*link);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(logged("Could not clear buffers on device cam."), 1u);
    EXPECT_EQ(buffers->GetAnnouncedCount(), 0u);  // each revoked, then deleted
    EXPECT_EQ(access::stream(*link), nullptr);
}

TEST_F(BaumerLink, ASoftwareTriggerReportsWhetherItReachedTheCamera) {
    std::string const failed = "Device cam has major problems obtaining data (trigger failed).";
    one_camera(camera("S1", "M2"));
    {
        auto link = make_link(make_state({}));  // its model exists nowhere: it never holds a device
        EXPECT_FALSE(link->executeSoftwareTrigger());
        EXPECT_EQ(logged(failed), 1u);
    }
    // Without a device the trigger has to fail before any camera access.
    EXPECT_TRUE(journal().empty());

    SetUp();
    one_camera();
    auto link = make_link(make_state({}));
    ASSERT_TRUE(online(*link));
    EXPECT_TRUE(link->executeSoftwareTrigger());
    world().fail_node("S1", "TriggerSoftware", true);
    EXPECT_FALSE(link->executeSoftwareTrigger());
    // The count includes the failure from the first half, as the second SetUp leaves the captured
    // log alone.
    EXPECT_EQ(logged(failed), 2u);
}

}  // namespace
}  // namespace vexlar::mods::baumer::testing_support
