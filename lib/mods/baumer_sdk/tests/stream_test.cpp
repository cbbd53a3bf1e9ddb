/*
 * Runs acquisitions on a simulated camera and checks which frames reach a buffer handler, what
 * they carry and which are lost. A test sets up the world, opens a device and a stream with a
 * given number of buffers, starts the stream and then the camera, and causes frames by trigger,
 * line edge or clock. Frames arrive on another thread, so results are read through the consumer's
 * wait calls. The number of buffers matters throughout: a consumer that keeps its buffers can
 * receive no more frames than there are buffers until one is queued again.
 */
#include "sim_fixture.hpp"

#include "vexlar/mods/simsensor/faults.hpp"

#include <functional>
#include <future>

namespace simsensor = vexlar::mods::simsensor;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Starts a camera that makes frames by itself. The stream has to start before AcquisitionStart,
// because frames made before it runs are lost. The rate is written even when rate_enabled is
// false, which lets a test show that it is then ignored.
void start_paced(BGAPI2::Device* device, BGAPI2::DataStream* stream, bool rate_enabled, double rate) {
    device->GetRemoteNode("TriggerMode")->SetValue("Off");
    device->GetRemoteNode("AcquisitionFrameRateEnable")->SetBool(rate_enabled);
    device->GetRemoteNode("AcquisitionFrameRate")->SetDouble(rate);
    stream->StartAcquisitionContinuous();
    device->GetRemoteNode("AcquisitionStart")->Execute();
}

}  // namespace

TEST_F(SimWorld, ASoftwareTriggerDeliversOnePatternedFrameOnAnotherThread) {
    one_camera();
    auto* const device = open_device("S1");
    auto* const stream = open_stream(device, 3, keeping);
    auto* const list = stream->GetBufferList();
    EXPECT_EQ(list->GetAnnouncedCount(), 3u);
    EXPECT_EQ(list->GetQueuedCount(), 3u);

    start_software_triggered(device, stream);
    execute(device, "TriggerSoftware");
    auto const frames = keeping.wait_for(1);
    ASSERT_EQ(frames.size(), 1u);
    auto const& frame = frames[0];
    // The handler runs on a delivery thread, so nothing about a frame may be checked before
    // wait_for has returned.
    EXPECT_NE(frame.thread, std::this_thread::get_id());
    EXPECT_EQ(frame.context, &keeping);
    EXPECT_EQ(frame.frame_id, 0u);
    EXPECT_EQ(frame.frame_id_min, 0);
    EXPECT_EQ(frame.payload_type, "Image");
    EXPECT_EQ(frame.pixel_format, "Mono8");
    EXPECT_FALSE(frame.incomplete);
    ASSERT_EQ(frame.width, 64u);
    ASSERT_EQ(frame.height, 48u);
    ASSERT_EQ(frame.filled, 64u * 48u);
    // In frame 0 each byte is its own index modulo 256: row 3, column 63 is index 255 and holds
    // 255, row 4, column 0 is index 256 and holds 0 again.
    for (std::size_t r = 0; r < 48; ++r)
        for (std::size_t c = 0; c < 64; ++c) ASSERT_EQ(frame.bytes[r * 64 + c], (r * 64 + c) % 256) << r << "," << c;

    // The consumer still holds the delivered buffer, which is then neither queued nor awaiting
    // delivery: 3 announced, 2 queued, 0 waiting. Only QueueBuffer makes it available to the
    // camera again.
    EXPECT_EQ(list->GetQueuedCount(), 2u);
    EXPECT_EQ(list->GetAwaitDeliveryCount(), 0u);
    frame.buffer->QueueBuffer();
    EXPECT_EQ(list->GetQueuedCount(), 3u);
    // The journal is compared as a whole, so an additional write or command to the camera, or a
    // changed order, fails here.
    EXPECT_EQ(world().journal("S1"), (std::vector<std::string>{"TriggerMode=On", "TriggerSource=Software",
                                                               "AcquisitionStart()", "TriggerSoftware()"}));
}

TEST_F(SimWorld, TheConfiguredSizeAndFormatShapeThePayload) {
    one_camera();
    auto* const device = open_device("S1");
    auto* const stream = open_stream(device, 1, keeping);
    device->GetRemoteNode("Height")->SetInt(10);
    set(device, "PixelFormat", "Mono12");
    start_software_triggered(device, stream);
    execute(device, "TriggerSoftware");
    auto const frame = keeping.wait_for(1).at(0);
    EXPECT_EQ(frame.height, 10u);
    EXPECT_EQ(frame.pixel_format, "Mono12");
    // Mono12 takes two bytes per pixel, so 64 × 10 pixels fill 1280 bytes.
    ASSERT_EQ(frame.filled, 64u * 10u * 2u);
    EXPECT_EQ(frame.bytes[2 * 100], 100);  // little-endian: pixel 100 of frame 0 is 100
    EXPECT_EQ(frame.bytes[2 * 100 + 1], 0);
}

// An empty configured value leaves the first id to the transport: 0 for U3V, 1 for GEV. A
// configured value overrides that, as the case with 5 shows.
struct frame_id_case {
    char const* transport;
    std::optional<std::int64_t> configured;
    std::uint64_t first;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter in its
// messages.
void PrintTo(frame_id_case const& c, std::ostream* out) {
    *out << c.transport << ", configured " << (c.configured ? std::to_string(*c.configured) : "none");
}

class FrameIds : public SimWorld, public testing::WithParamInterface<frame_id_case> {};

TEST_P(FrameIds, StartAtFrameIDMinAndRestartAtEveryAcquisitionStart) {
    auto setup = camera("S1");
    setup.frame_id_min = GetParam().configured;
    one_camera(GetParam().transport, setup);
    auto* const device = open_device("S1");
    // Three buffers for three frames: the consumer gives none back, so with fewer the last frame
    // would be lost.
    auto* const stream = open_stream(device, 3, keeping);
    start_software_triggered(device, stream);
    execute(device, "TriggerSoftware");
    execute(device, "TriggerSoftware");
    // Stopping and starting again resets the counter while the stream stays open. With a first id
    // of 5 the three frames carry 5, 6 and 5.
    execute(device, "AcquisitionStop");
    execute(device, "AcquisitionStart");
    execute(device, "TriggerSoftware");
    auto const frames = keeping.wait_for(3);
    ASSERT_EQ(frames.size(), 3u);
    auto const first = GetParam().first;
    EXPECT_EQ(frames[0].frame_id, first);
    EXPECT_EQ(frames[1].frame_id, first + 1);
    EXPECT_EQ(frames[2].frame_id, first);
    EXPECT_EQ(frames[0].frame_id_min, static_cast<std::int64_t>(first));
}

INSTANTIATE_TEST_SUITE_P(Transports, FrameIds,
                         testing::Values(frame_id_case{"U3V", std::nullopt, 0}, frame_id_case{"GEV", std::nullopt, 1},
                                         frame_id_case{"U3V", 5, 5}));

TEST_F(SimWorld, ADrivenClockPacesFramesExactlyAtTheFrameRate) {
    one_camera();
    // From here simulated time moves only through advance_clock, which makes the frame count and
    // the timestamps exact.
    world().drive_clock();
    auto* const device = open_device("S1");
    // Sixty buffers hold the 50 expected frames without any being returned, and the 10 left over
    // are checked at the end.
    auto* const stream = open_stream(device, 60, keeping);
    start_paced(device, stream, true, 50);
    // Starting alone makes no frame; the first needs the clock to move.
    EXPECT_TRUE(keeping.wait_for(0).empty());
    world().advance_clock(seconds(1));
    auto const frames = keeping.wait_for(50);
    ASSERT_EQ(frames.size(), 50u);
    for (std::size_t k = 1; k < frames.size(); ++k) {
        // Timestamps count nanoseconds: at 50 frames a second the step is 1,000,000,000 / 50 =
        // 20,000,000.
        EXPECT_EQ(frames[k].timestamp - frames[k - 1].timestamp, 1'000'000'000u / 50);
        EXPECT_EQ(frames[k].frame_id, frames[k - 1].frame_id + 1);
    }
    EXPECT_EQ(world().frames_lost("S1"), 0u);
    EXPECT_EQ(stream->GetBufferList()->GetQueuedCount() + stream->GetBufferList()->GetAwaitDeliveryCount(), 10u);
}

TEST_F(SimWorld, TheSteadyClockPacesFiftyFramesInASecond) {
    one_camera();
    auto* const device = open_device("S1");
    auto* const stream = open_stream(device, 8, requeueing);
    start_paced(device, stream, true, 50);
    // The behaviour takes a second of real time.
    std::this_thread::sleep_for(seconds(1));  // sleep: pacing: the stream runs in real time for a second
    // The camera is stopped before the wait, since a running one would go on taking buffers out of
    // the queue.
    execute(device, "AcquisitionStop");
    auto const frames = requeueing.wait_until_all_queued(stream->GetBufferList());
    // Lost frames are added because the rate is under test, not the speed of the consumer. The
    // tolerance of 5 allows for an inexact sleep and accepts 45 to 55 frames.
    EXPECT_NEAR(static_cast<double>(frames.size() + world().frames_lost("S1")), 50.0, 5.0);
}

TEST_F(SimWorld, AFreeRunningCameraRunsAtItsTopRate) {
    one_camera();
    world().drive_clock();
    auto* const device = open_device("S1");
    auto* const stream = open_stream(device, 20, keeping);
    // The rate of 10 is written but disabled. If it applied, 100 ms would bring about one frame
    // instead of 12.
    start_paced(device, stream, false, 10);
    world().advance_clock(milliseconds(100));
    EXPECT_EQ(keeping.wait_for(12).size(), 12u);  // 120 frames a second
}

TEST_F(SimWorld, AnEdgeOnTheSelectedLineTriggersAFrame) {
    one_camera();
    auto* const device = open_device("S1");
    auto* const stream = open_stream(device, 3, keeping);
    set(device, "TriggerMode", "On");
    set(device, "TriggerSource", "Line1");
    set(device, "TriggerActivation", "FallingEdge");
    stream->StartAcquisitionContinuous();
    execute(device, "AcquisitionStart");
    // Each of these three stimuli misses the trigger settings in one respect: edge, line or
    // source. The first also raises Line1, so that setting it to false later is a falling edge.
    world().signal_line("S1", "Line1", true);   // the other edge
    world().signal_line("S1", "Line0", false);  // another line
    execute(device, "TriggerSoftware");         // not the trigger source
    world().signal_line("S1", "Line1", false);
    auto const frames = keeping.wait_for(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame_id, 0u);  // nothing before made a frame
    EXPECT_EQ(world().frames_lost("S1"), 0u);
}

// One buffer and a consumer that keeps it: the next frame finds no queued buffer and is lost.
TEST_F(SimWorld, AFrameWithoutAQueuedBufferIsLostAndCounted) {
    auto const [device, stream] = software_triggered_camera(1, keeping);
    execute(device, "TriggerSoftware");
    keeping.wait_for(1);
    execute(device, "TriggerSoftware");
    execute(device, "TriggerSoftware");
    // The count is read without a wait, so a loss has to be counted by the time the trigger
    // command returns.
    EXPECT_EQ(world().frames_lost("S1"), 2u);
    keeping.wait_for(1).at(0).buffer->QueueBuffer();
    execute(device, "TriggerSoftware");
    auto const frames = keeping.wait_for(2);
    ASSERT_EQ(frames.size(), 2u);
    // Frame 0 was kept, 1 and 2 were lost, and the requeued buffer receives 3. A gap in the ids is
    // thus how a receiver can notice a loss.
    EXPECT_EQ(frames[1].frame_id, 3u);  // the lost frames kept their ids
}

TEST_F(SimWorld, FramesBeforeTheStreamStartsAreLost) {
    one_camera();
    auto* const device = open_device("S1");
    // The stream is open with two buffers but is never started, which shows that having buffers is
    // not enough to receive frames.
    open_stream(device, 2, keeping);
    set(device, "TriggerMode", "On");
    execute(device, "AcquisitionStart");
    execute(device, "TriggerSoftware");
    EXPECT_EQ(world().frames_lost("S1"), 1u);
}

// The check gets the frame before the fault as well, because a timestamp that runs backwards shows
// only in comparison with its predecessor.
struct fault_case {
    char const* name;
    simsensor::frame_fault fault;
    std::function<void(delivered const& before, delivered const& faulty)> check;
};

void PrintTo(fault_case const& c, std::ostream* out) { *out << c.name; }

class FrameFaults : public SimWorld, public testing::WithParamInterface<fault_case> {};

// A one-shot fault spoils exactly the frame after it is injected.
TEST_P(FrameFaults, SpoilTheNextFrameOnly) {
    auto const [device, stream] = software_triggered_camera(3, keeping);
    execute(device, "TriggerSoftware");
    // Waiting here makes sure that the frame used for comparison has been delivered before the
    // fault is set.
    keeping.wait_for(1);
    world().inject("S1", GetParam().fault, false);
    execute(device, "TriggerSoftware");
    execute(device, "TriggerSoftware");
    auto const frames = keeping.wait_for(3);
    ASSERT_EQ(frames.size(), 3u);
    GetParam().check(frames[0], frames[1]);
    // The third frame proves that the fault is used up: format, size and completeness are back to
    // normal.
    auto const& healthy = frames[2];
    EXPECT_FALSE(healthy.incomplete);
    EXPECT_EQ(healthy.payload_type, "Image");
    EXPECT_EQ(healthy.pixel_format, "Mono8");
    EXPECT_EQ(healthy.filled, 64u * 48u);
    EXPECT_GT(healthy.timestamp, frames[1].timestamp);
}

// The case name becomes the suffix of the test name, so it must be unique and consist of letters,
// digits and underscores. The short_payload check relies on Mono8, where a full frame has one byte
// per pixel.
INSTANTIATE_TEST_SUITE_P(
    Faults, FrameFaults,
    testing::Values(
        fault_case{"incomplete", simsensor::frame_fault::incomplete,
                   [](delivered const&, delivered const& faulty) { EXPECT_TRUE(faulty.incomplete); }},
        fault_case{"not_image", simsensor::frame_fault::not_image,
                   [](delivered const&, delivered const& faulty) { EXPECT_NE(faulty.payload_type, "Image"); }},
        fault_case{"other_pixel_format", simsensor::frame_fault::other_pixel_format,
                   [](delivered const&, delivered const& faulty) { EXPECT_EQ(faulty.pixel_format, "BayerRG8"); }},
        fault_case{
            "short_payload", simsensor::frame_fault::short_payload,
            [](delivered const&, delivered const& faulty) { EXPECT_LT(faulty.filled, faulty.width * faulty.height); }},
        fault_case{
            "timestamp_back", simsensor::frame_fault::timestamp_back,
            [](delivered const& before, delivered const& faulty) { EXPECT_LT(faulty.timestamp, before.timestamp); }}),
    [](testing::TestParamInfo<fault_case> const& info) { return std::string(info.param.name); });

// The camera takes a buffer for good: a wait for all buffers to come back could not end.
TEST_F(SimWorld, ABufferTheCameraKeepsNeverComesBack) {
    one_camera();
    auto* const device = open_device("S1");
    auto* const stream = open_stream(device, 2, requeueing);
    auto* const list = stream->GetBufferList();
    start_software_triggered(device, stream);
    world().inject("S1", simsensor::frame_fault::kept_buffer, false);
    execute(device, "TriggerSoftware");
    execute(device, "TriggerSoftware");
    auto const frames = requeueing.wait_for(1);
    // Frame 0 disappeared with the kept buffer, so the first delivery is frame 1. With two buffers
    // in all, the one not in this delivery must be the kept one, which is how the loop below finds
    // it.
    EXPECT_EQ(frames.at(0).frame_id, 1u);
    EXPECT_EQ(list->GetAnnouncedCount(), 2u);
    // The kept buffer stays announced but appears in neither count.
    EXPECT_EQ(list->GetQueuedCount() + list->GetAwaitDeliveryCount(), 1u);
    // Revoking takes it back from the camera, so that it can be deleted.
    for (auto const& owned : buffers)
        if (owned.get() != frames.at(0).buffer) list->RevokeBuffer(owned.get());
    EXPECT_EQ(list->GetAnnouncedCount(), 1u);
}

TEST_F(SimWorld, ClosingAStreamStopsItsDeliveryAndDiscardedBuffersAreOnlyAnnounced) {
    auto const [device, stream] = software_triggered_camera(2, keeping);
    stream->RegisterNewBufferEventHandler(nullptr, nullptr);  // nothing delivered: the buffer stays waiting
    execute(device, "TriggerSoftware");
    auto* const list = stream->GetBufferList();
    EXPECT_EQ(list->GetAwaitDeliveryCount(), 1u);
    EXPECT_EQ(list->GetQueuedCount(), 1u);
    // Discarding empties both queues but does not withdraw the buffers: each still has to be
    // revoked before the announced count reaches 0.
    list->DiscardAllBuffers();
    EXPECT_EQ(list->GetAwaitDeliveryCount(), 0u);
    EXPECT_EQ(list->GetQueuedCount(), 0u);
    stream->Close();
    EXPECT_FALSE(stream->IsOpen());
    for (auto const& owned : buffers) list->RevokeBuffer(owned.get());
    EXPECT_EQ(list->GetAnnouncedCount(), 0u);
}

TEST_F(SimWorld, ADeletedBufferLeavesItsStream) {
    one_camera();
    auto* const device = open_device("S1");
    auto* const stream = open_stream(device, 2, keeping);
    auto* const list = stream->GetBufferList();
    // Destroys the last buffer while it is announced and queued; both counts must drop from 2 to
    // 1, leaving no pointer to it in the stream.
    buffers.pop_back();
    EXPECT_EQ(list->GetAnnouncedCount(), 1u);
    EXPECT_EQ(list->GetQueuedCount(), 1u);
    start_software_triggered(device, stream);
    execute(device, "TriggerSoftware");
    execute(device, "TriggerSoftware");
    EXPECT_EQ(keeping.wait_for(1).at(0).buffer, buffers.front().get());
    // The consumer keeps the one remaining buffer after the first frame, so the second trigger
    // finds none.
    EXPECT_EQ(world().frames_lost("S1"), 1u);
}

namespace {

// A handler that tries to close its own stream, which would wait for itself.
struct closing_handler {
    BGAPI2::DataStream* stream = nullptr;
    // Carries the outcome from the delivery thread to the test. A promise can be set only once, so
    // a test may let just one frame reach this handler.
    std::promise<bool> refused;

    static void on_buffer(void* context, BGAPI2::Buffer*) {
        auto* const self = static_cast<closing_handler*>(context);
        try {
            self->stream->Close();
            self->refused.set_value(false);
        } catch (BGAPI2::Exceptions::IException const&) {
            self->refused.set_value(true);
        }
    }
};

}  // namespace

TEST_F(SimWorld, AHandlerCannotCloseItsOwnStream) {
    one_camera();
    auto* const device = open_device("S1");
    closing_handler handler;
    handler.stream = open_stream(device, 1, keeping);
    // Replaces the handler registered by open_stream. The context is a local object, so it must
    // outlive every delivery; the stream is closed before it goes out of scope.
    handler.stream->RegisterNewBufferEventHandler(&handler, &closing_handler::on_buffer);
    start_software_triggered(device, handler.stream);
    execute(device, "TriggerSoftware");
    // Blocks until the handler has run. The same Close then succeeds from the test's thread, so
    // the refusal depends on the caller and leaves the stream usable.
    EXPECT_TRUE(handler.refused.get_future().get());
    handler.stream->Close();
    EXPECT_FALSE(handler.stream->IsOpen());
}
