// Two real drivers over their simulated SDKs in one live context: a Vimba camera gives the primary frames, a
// Baumer camera the required secondary ones, matched to the primary's by time.
#include "acquisition_test_devices.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/mods/baumer/baumer2.hpp"
#include "vexlar/mods/baumer_sdk/sim_world.hpp"
#include "vexlar/mods/vimba/vimba.hpp"
#include "vexlar/mods/vimba/vimba_link_timing.hpp"
#include "vexlar/mods/vimba_sdk/sim_world.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/settings_directory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using mods::vimba::link_timing;
using update_status = common::relayed_types::update_status;
using drop_cause = AcquisitionContext::drop_cause;
using test::eventually;

// Both simulated worlds are single instances shared by the whole process, so cameras added by one
// test would still be there in the next; SetUp resets them for that reason.
mods::baumer::sim::world& baumer_world() { return mods::baumer::sim::world::instance(); }
mods::vimba::sim::world& vimba_world() { return mods::vimba::sim::world::instance(); }

// Primary "vcam" on camera "C1" of the Vimba stand-in, required secondary "bcam" on camera "S1" of the
// Baumer one, both clocks kept in step.
std::string const devices =
    R"(<device plugin="Vimba" displayName="vcam" id="vcam" primary="yes" link="required" clock_sync="true">)"
    R"(<property id="model" value="1800 U-2050m"/><property id="init_integrationTime" value="10"/>)"
    R"(<node flipX="false" flipY="false" color="false" gain="1" integrationTimeFact="1">)"
    R"(<property id="sensor_type" value="IMX264"/><channel id="raw"/></node></device>)"
    R"(<device plugin="Baumer2" displayName="bcam" id="bcam" link="required" clock_sync="true">)"
    R"(<property id="model" value="M1"/><property id="deviceTimeFreq" value="1000000000"/>)"
    R"(<node flipX="false" flipY="false" gain="1" integrationTimeFact="1">)"
    R"(<property id="sensor_type" value="SimSensor"/><channel id="ch0"/></node></device>)";

// Gives each test a fresh context over one simulated camera per SDK. When SetUp is through, both
// cameras are connected, run at 20 fps in internal mode and use their internal clock, but
// continuous acquisition is still off; each test switches it on itself.
class TwoSdkCameras : public testing::Test {
protected:
    // Runs once for the suite, as the settings instance and the module registrations are
    // process-wide. The process id in the directory name keeps test processes running side by side
    // apart.
    static void SetUpTestSuite() {
        set_global_loglevel(common::level::debug);
        hspex_test::settings_directory const directory("two_sdk_cameras_" + std::to_string(getpid()),
                                                       hspex_test::plain_scheduling);
        common::settings_file::instance(directory.path.string());
        mods::baumer::register_module();
        mods::vimba::register_module();
    }

    void SetUp() override {
        // The timing is one shared object reached by reference, so it is kept here for TearDown to
        // put back. It has to be changed before the context is built, since the context brings up
        // the links that use it.
        saved_timing = link_timing();
        link_timing() = {20ms, 10ms, 10, 1ms, 1000ms};
        vimba_world().reset();
        mods::vimba::sim::camera vimba_camera;
        vimba_camera.id = "C1";
        vimba_camera.model = "1800 U-2050m";
        vimba_camera.height = 120;
        vimba_world().add_camera(vimba_camera);
        baumer_world().reset();
        // The order matters: the interface names its system "baumer", and the camera is then added
        // to the interface "If0".
        baumer_world().add_system("Baumer", "baumer");
        baumer_world().add_interface("baumer", "If0", "U3V");
        mods::baumer::sim::camera baumer_camera;
        baumer_camera.serial = "S1";
        baumer_camera.model = "M1";
        baumer_world().add_camera("If0", baumer_camera);

        // Built only after both worlds hold their cameras. Connecting goes on in the background,
        // so the test waits for state 2, the value seen with both cameras present; it drops to 1
        // when the secondary is unplugged.
        context = std::make_shared<AcquisitionContext>(test::calibration_with(devices));
        ASSERT_TRUE(eventually([&] { return context->get_isReady() && context->get_hardware_state() == 2; }))
            << context->get_hardware_state();
        // Each request returns a future, and get() waits for its result, so one setting is
        // finished before the next is asked for.
        ASSERT_EQ(context->set_fps(20).get(), update_status::done);
        ASSERT_EQ(context->set_operation_mode(data::OperatingMode::Internal).get(), update_status::done);
        for (auto const* id : {"vcam", "bcam"})
            ASSERT_EQ(context->set_trigger_mode(id, data::TriggerMode::InternalClock).get(), update_status::done);
    }

    void TearDown() override {
        // The context goes first: that ends its links, so none is still running when the timing is
        // restored or when the world is asked whether anything is left started.
        context.reset();
        link_timing() = saved_timing;
        EXPECT_FALSE(vimba_world().started()) << "a link outlived its test";
    }

    // The next measurement within a generous wait.
    std::shared_ptr<data::Measurement> next_measurement() const {
        // Polls in slices of 100 ms for up to 20 s and returns null when nothing came, so callers
        // check the pointer before they use it.
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline)
            if (auto next = context->get_next_measurement(100ms)) return *next;
        return nullptr;
    }

    // Declared before the context, so it exists before the context starts logging and is destroyed
    // after it.
    hspex_test::scoped_capture capture;
    std::shared_ptr<AcquisitionContext> context;

private:
    mods::vimba::VimbaLinkTiming saved_timing;
};

// The time stamp of the channel's frame in the measurement, if it holds one.
std::optional<std::chrono::system_clock::time_point> stamp_of(data::Measurement const& measurement,
                                                              std::string const& channel) {
    // A channel's image and its details are separate entries: for "raw" the stamp is in
    // "raw_info". Both must be there and hold something, otherwise there is no stamp.
    auto const& items = measurement.getData();
    auto const image = items.find(channel);
    auto const info = items.find(channel + "_info");
    if (image == items.end() || image->second.empty() || info == items.end() || info->second.empty())
        return std::nullopt;
    // The entries are held through a base type, so the cast gives null for an item of another
    // kind, which then counts as having no stamp.
    auto const camera = std::dynamic_pointer_cast<data::CamDataInfo const>(info->second.front());
    if (!camera) return std::nullopt;
    return camera->timestamp;
}

TEST_F(TwoSdkCameras, ContinuousMeasurementsHoldFramesOfBothCamerasMatchedByTime) {
    ASSERT_EQ(context->continuous(true).get(), update_status::done);
    std::vector<std::shared_ptr<data::Measurement>> taken;
    for (int index = 0; index < 10; ++index) {
        auto next = next_measurement();
        ASSERT_NE(next, nullptr) << index;
        taken.push_back(std::move(next));
    }
    // The ten measurements are gathered first and compared only after acquisition has stopped.
    ASSERT_EQ(context->continuous(false).get(), update_status::done);
    for (std::size_t index = 0; index < taken.size(); ++index) {
        SCOPED_TRACE(index);
        auto const primary = stamp_of(*taken[index], "raw");
        auto const secondary = stamp_of(*taken[index], "ch0");
        ASSERT_TRUE(primary && secondary);
        // Within one frame period at 20 fps.
        EXPECT_LE(std::chrono::abs(*primary - *secondary), 50ms);
        // The first measurement has no predecessor to compare with. Numbers must rise but need not
        // be consecutive, as frame sets may be dropped in between.
        if (index > 0) {
            EXPECT_GT(taken[index]->get_sequenceNo(), taken[index - 1]->get_sequenceNo());
        }
    }
}

// Unplugs the required secondary during acquisition and expects the primary's frame sets to be
// counted as incomplete instead of delivered, then expects complete measurements again after the
// camera returns.
TEST_F(TwoSdkCameras, WithoutTheRequiredSecondaryFrameSetsAreDroppedUntilItIsBack) {
    ASSERT_EQ(context->continuous(true).get(), update_status::done);
    ASSERT_NE(next_measurement(), nullptr);
    // Frame sets may already have been dropped while acquisition started, so only the increase
    // from here counts.
    auto const before = context->get_dropped_frames(drop_cause::frame_set_incomplete);
    baumer_world().unplug("S1");
    EXPECT_TRUE(eventually([&] { return context->get_hardware_state() == 1; })) << context->get_hardware_state();
    EXPECT_TRUE(eventually([&] {
        // Takes whatever is ready without waiting and throws it away, so measurements go on being
        // consumed until at least six more sets have been dropped.
        context->get_next_measurement(0ms);
        return context->get_dropped_frames(drop_cause::frame_set_incomplete) > before + 5;
    }));
    baumer_world().replug("S1");
    EXPECT_TRUE(eventually([&] { return context->get_hardware_state() == 2; })) << context->get_hardware_state();
    // Clears out measurements made before the unplugging. One of those would hold both channels
    // too and could pass the check below without the secondary having delivered again.
    context->flush_measurements();
    auto const again = next_measurement();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(stamp_of(*again, "raw") && stamp_of(*again, "ch0"));
    ASSERT_EQ(context->continuous(false).get(), update_status::done);
}

// Compared as a whole string with the captured log texts, so a change to the logged wording must
// be repeated here.
std::string const lost_line =
    "datahandler_async was informed about a lost frame in the primary device. updating trigger sequence on "
    "secondary devices.";

// Follows one incomplete primary frame along three paths: the driver's event, the coordinator's
// log line and the gap in the sequence numbers.
TEST_F(TwoSdkCameras, AnIncompletePrimaryFrameIsLostWithTheDriversEvent) {
    // Atomic because the callback may run on a different thread from the one that polls the count.
    std::atomic<int> events{0};
    auto const id = get_event_queue().register_external_callback<common::dropped_frame_event>(
        [&](unsigned long, std::shared_ptr<common::dropped_frame_event> event) {
            if (event->name == "vcam") ++events;
        });
    ASSERT_EQ(context->continuous(true).get(), update_status::done);
    auto const first = next_measurement();
    ASSERT_NE(first, nullptr);
    // Counted before the fault is injected, so that losses logged earlier do not satisfy the wait.
    auto const lost_before = std::ranges::count(capture.texts(), lost_line);
    vimba_world().incomplete_frames("C1", 1);
    EXPECT_TRUE(eventually([&] { return events.load() > 0; }));
    // The coordinator took it as a lost primary frame, which also shows a delivered share of 0.0.
    EXPECT_TRUE(eventually([&] { return std::ranges::count(capture.texts(), lost_line) > lost_before; }));
    // The measurements after it skip the lost frame's sequence number.
    std::vector<std::shared_ptr<data::Measurement>> taken{first};
    // Measurements completed before the loss may still come out first, so several are taken,
    // starting from the one received before the fault.
    while (taken.size() < 6) {
        auto next = next_measurement();
        ASSERT_NE(next, nullptr);
        taken.push_back(std::move(next));
    }
    ASSERT_EQ(context->continuous(false).get(), update_status::done);
    get_event_queue().unregister_external_callback(id);
    bool gap = false;
    // Looks for a jump between any two neighbours: 7, 8, 10 shows a gap because 10 > 8 + 1, while
    // 7, 8, 9 does not.
    for (std::size_t index = 1; index < taken.size(); ++index)
        gap = gap || taken[index]->get_sequenceNo() > taken[index - 1]->get_sequenceNo() + 1;
    EXPECT_TRUE(gap);
}

}  // namespace
}  // namespace vexlar::acquisition
