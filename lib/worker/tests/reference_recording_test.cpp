// The road from the simulated camera through a dark reference into a session file and back: the Baltora
// module processes the camera's frames on a generated calibration whose sensor is the camera's image.
#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/acquisition/session_acquisition_context.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/mods/baltora/baltora1.hpp"
#include "vexlar/mods/simcam/simcam.hpp"
#include "vexlar/processing/processing_arguments.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex_test/baltora_calibration.hpp"
#include "hspex_test/baltora_document.hpp"
#include "hspex_test/eventually.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using hspex_test::eventually;
using mode = data::OperatingMode::OperatingMode;
using update_status = common::relayed_types::update_status;
using measurement_ptr = std::shared_ptr<data::Measurement>;
namespace gen = hspex_test::baltora;

// The same number sizes the camera's image through res_x and the calibration's sensor through
// gen::square, so one change keeps the two in step.
constexpr int side = 64;
// Set on the live camera before the dark is taken, and expected again at the very end from a
// context that knows only the session file.
constexpr double integration_time = 12.5;

// The camera's square image is the calibration's sensor; its frames, white text on black, stay far below the
// dark limit.
std::shared_ptr<factory::Calibration> calibration() {
    // Both modules are registered before the calibration is built, because its XML names the
    // SimCam plug-in. Each test calls calibration(), so this runs more than once when both run in
    // one process.
    mods::simcam::register_module();
    mods::baltora::register_module();
    // The id cam7 is also the device name that the recording test passes to set_trigger_mode; the
    // two must stay equal.
    std::string const device = R"(<device plugin="SimCam" displayName="cam" id="cam7" primary="yes" link="required">)"
                               R"(<property id="model" value="sim"/><property id="init_running" value="true"/>)"
                               R"(<property id="res_x" value=")" +
                               std::to_string(side) +
                               R"("/><node gain="1" integrationTimeFact="1"><channel id="raw"/></node></device>)";
    std::string modes;
    // Both modes carry the same capabilities: the dark and the single shot are taken in Software,
    // the continuous run in Internal.
    for (std::string const name : {"Internal", "Software"}) {
        modes += "<mode name=\"" + name + "\">";
        for (std::string const capability :
             {"PROCESSING_SET_DARK", "PROCESSING_CUBE_RAW", "PROCESSING_CUBE_DARKSUBTRACT"})
            modes += "<capability>" + capability + "</capability>";
        modes += "</mode>";
    }
    // The start mode differs from the mode of the recorded run, so the restored context's Internal
    // mode at the end cannot come from this default.
    modes += R"(<start mode="Software"/>)";
    std::string const xml = gen::init_xml(gen::square(side, 2, 4095), device, modes);
    return std::make_shared<factory::Calibration>(xml, xml, "refrec", "/cal/init.xml", true, std::nullopt,
                                                  std::nullopt);
}

// A live context on the calibration, ready, at the test's integration time.
std::shared_ptr<AcquisitionContext> live(std::shared_ptr<factory::Calibration> const& calibrated) {
    auto context = std::make_shared<AcquisitionContext>(calibrated);
    // The camera comes up on its own time, so the state is polled. EXPECT is used because ASSERT
    // needs a function returning void; a failure here is reported and the caller goes on.
    EXPECT_TRUE(eventually([&] { return context->get_isReady() && context->get_hardware_state() == 2; }));
    // Waiting for the answer makes sure that the setting is in place before a caller captures its
    // dark.
    EXPECT_EQ(context->set_integration_time(integration_time).get(), update_status::done);
    return context;
}

// A dark captured in the Software mode.
measurement_ptr capture_dark(AcquisitionContext& context) {
    EXPECT_EQ(context.set_operation_mode(data::OperatingMode::Software).get(), update_status::done);
    auto dark = context.capture(false).get();
    // The null check comes first, so a failed capture is reported here without a dereference; the
    // caller's ASSERT_TRUE on the returned pointer then ends the test.
    EXPECT_TRUE(dark && dark->getOperatingMode() == data::OperatingMode::Software);
    return dark;
}

TEST(ReferenceRecording, ADarkFromTheCameraIsAcceptedAndTheNextCaptureIsDarkSubtracted) {
    auto const calibrated = calibration();
    ASSERT_TRUE(calibrated->get_product());
    auto const context = live(calibrated);
    auto const dark = capture_dark(*context);
    ASSERT_TRUE(dark);
    processing::ProcessingContext processing(calibrated);
    ASSERT_TRUE(processing.set_dark(dark));
    EXPECT_TRUE(processing.has_dark());

    // The arguments ask for dark subtraction only once the dark has been accepted, and they must
    // be set before apply().
    processing.set_arguments(processing::ProcessingArguments(data::CaptureMode::Cube_DarkSubtract));
    // The shot comes from the same context with no setting changed since the dark, so mode and
    // integration time match the reference.
    auto const shot = context->capture(false).get();
    ASSERT_TRUE(shot);
    // apply() works on the measurement it is given: the cube and the mode checked next are read
    // from the shot itself.
    ASSERT_TRUE(processing.apply(shot));
    ASSERT_TRUE(shot->has_cube());
    EXPECT_EQ(shot->get_Mode(), data::CaptureMode::Cube_DarkSubtract);
    // The context keeps its own processed copy of the reference.
    auto const used = processing.get_dark(shot);
    ASSERT_TRUE(used);
    // Frame ids are compared and not pointers, since a processed copy is another object than the
    // captured dark.
    EXPECT_EQ(used->getFrameID(), dark->getFrameID());
}

TEST(ReferenceRecording, AContinuousRunWithDropsIsRecordedAndReplayed) {
    // Declared first and so destroyed last: the folder outlives the stored file and the contexts
    // that use it further down.
    hspex_test::baltora::scratch_directory const scratch;
    auto const path = scratch.path / "recorded.vx3s";
    // Both lists outlive the recording block: frame ids are compared with the replay, sequence
    // numbers with the stored gaps.
    std::vector<std::uint64_t> taken_frames;
    std::vector<std::uint32_t> taken_numbers;
    {
        // Everything live sits in this inner block, so that the camera context and the writing
        // SessionFile are gone before the file is opened for reading.
        auto const calibrated = calibration();
        auto const context = live(calibrated);
        auto const dark = capture_dark(*context);
        ASSERT_TRUE(dark);

        data::SessionFile file(path, data::SessionFile::IOmode::Create, {});
        // The header announces the Internal mode and 20.0, the same mode and rate that are set on
        // the camera below.
        data::SessionFileHeader const header{static_cast<std::uint8_t>(data::OperatingMode::Internal), 20.0};
        file.write(&header);
        // The reference goes in before the first frame, and 0 is the answer for success. No call
        // in this block stores the calibration by name, yet has_calib_saved() must hold after
        // reopening.
        ASSERT_EQ(file.save_ref(dark, data::SessionFile::RefType::Dark), 0);

        ASSERT_EQ(context->set_fps(20).get(), update_status::done);
        ASSERT_EQ(context->set_operation_mode(data::OperatingMode::Internal).get(), update_status::done);
        ASSERT_EQ(context->set_trigger_mode("cam7", data::TriggerMode::InternalClock).get(), update_status::done);
        // With room for a single measurement, whatever the camera produces while the consumer
        // sleeps has to push something out.
        context->set_measurement_queue_size(1);
        ASSERT_EQ(context->continuous(true).get(), update_status::done);
        // The consumer takes one measurement where the camera makes three: the queue drops the rest.
        auto const until = std::chrono::steady_clock::now() + 2s;
        // At 20 frames a second a frame comes every 50 ms, while each turn sleeps 150 ms, so two
        // seconds give at most 14 turns. A turn whose wait times out takes nothing and the loop
        // goes on.
        while (std::chrono::steady_clock::now() < until) {
            if (auto next = context->get_next_measurement(100ms)) {
                EXPECT_EQ((*next)->getOperatingMode(), data::OperatingMode::Internal);
                taken_frames.push_back((*next)->getFrameID());
                taken_numbers.push_back((*next)->get_sequenceNo());
                EXPECT_TRUE(file.write(*next));
            }
            std::this_thread::sleep_for(150ms);  // sleep: pacing: a consumer slower than the camera
        }
        ASSERT_EQ(context->continuous(false).get(), update_status::done);
        file.flush();
        // This also guards front() and back() below, which need a list that is not empty.
        ASSERT_GE(taken_numbers.size(), 3u);
        EXPECT_GT(context->get_dropped_frames(AcquisitionContext::drop_cause::measurement_queue_full), 0u);
    }

    // Each number between the first and the last stored frame is a frame or a drop record.
    auto const stored = std::make_shared<data::SessionFile>(path, data::SessionFile::IOmode::Read,
                                                            data::SessionFile::session_file_settings_t{});
    ASSERT_TRUE(stored->has_calib_saved());
    ASSERT_TRUE(stored->has_reference(data::SessionFile::RefType::Dark));
    ASSERT_EQ(stored->frames(data::SessionFile::ReadType::FramesWithoutGaps), taken_numbers.size());
    auto const with_gaps = stored->frames(data::SessionFile::ReadType::FramesWithGaps);
    // With taken numbers 5, 8 and 11 the span is 11 - 5 + 1 = 7, less 3 frames gives 4 drops.
    // Drops before the first or after the last taken frame are not counted.
    auto const drops = taken_numbers.back() - taken_numbers.front() + 1 - taken_numbers.size();
    EXPECT_GT(drops, 0u);
    EXPECT_EQ(with_gaps, taken_numbers.size() + drops);
    std::set<std::uint32_t> const numbers(taken_numbers.begin(), taken_numbers.end());
    for (std::size_t index = 0; index < with_gaps; ++index) {
        auto const frame =
            stored->read(index, data::SessionFile::ReadType::FramesWithGaps, data::SessionFile::RefType::DontCare);
        // Index 0 stands for the first taken number. With 5, 8 and 11 taken, index 3 is number 8
        // and must give a frame, while index 1 is number 6, a drop record, and must read as null.
        EXPECT_EQ(frame != nullptr, numbers.contains(taken_numbers.front() + static_cast<std::uint32_t>(index)))
            << index;
    }

    {
        SessionAcquisitionContext replay(stored);
        // Each capture hands out the next stored frame in recorded order and passes over the drop
        // records.
        for (auto const frame_id : taken_frames) {
            auto const replayed = replay.capture(false).get();
            ASSERT_TRUE(replayed);
            EXPECT_EQ(replayed->getFrameID(), frame_id);
        }
    }
    {
        processing::ProcessingContext processing(stored);
        // No set_dark() call is made here: the context finds the dark in the session file by
        // itself.
        EXPECT_TRUE(processing.has_dark());
    }

    // The first live context is gone: the camera comes back with the recorded settings.
    AcquisitionContext restored(stored);
    ASSERT_TRUE(eventually([&] { return restored.get_isReady() && restored.get_hardware_state() == 2; }));
    EXPECT_DOUBLE_EQ(restored.get_integration_time(), integration_time);
    EXPECT_EQ(restored.get_average(), 1u);
    // The recorded run's mode wins over both the calibration's start mode and the Software mode in
    // which the dark was taken.
    EXPECT_EQ(restored.get_operation_mode(), data::OperatingMode::Internal);
}

}  // namespace
}  // namespace vexlar::acquisition
