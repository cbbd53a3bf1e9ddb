/*
 * Follows frames from a simulated camera through the driver to the data callback and checks image,
 * information, ids and capture times, along with the handling of faulty, late and surplus buffers.
 * The camera cases bring a driver online, trigger it or advance a driven clock, wait for the
 * recorded callbacks and then fetch frames by id. Callbacks arrive from other threads, so shared
 * records are guarded by a mutex and results are awaited rather than read at once. The time and
 * rate calculations are tested directly on a state, without a camera.
 */
#include "baumer_cam_fixture.hpp"

#include "vexlar/common/event_queue.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/mods/simsensor/frame_pattern.hpp"

#include <algorithm>

namespace vexlar::mods::baumer::testing_support {
namespace {

using namespace std::chrono_literals;
using simsensor::frame_fault;

// Compares a one-channel image, stored row by row, with the simulated sensor's pattern. T must be
// the element type the driver chose, otherwise the reference cast throws std::bad_cast. A failed
// ASSERT leaves only this function, and the calling test goes on.
template <class T>
void expect_pattern(data::IData const& item, std::uint32_t width, std::uint32_t height, std::uint64_t camera_id,
                    unsigned bits) {
    auto const& image = dynamic_cast<data::GenericData<T> const&>(item);
    ASSERT_EQ(image.getColumns(), width);
    ASSERT_EQ(image.getRows(), height);
    ASSERT_EQ(image.getChannels(), 1u);
    // Wrong pixels are counted and reported once, since an expectation per pixel could print
    // hundreds of thousands of failures for a 640 × 480 image.
    std::size_t wrong = 0;
    for (std::uint32_t r = 0; r < height; ++r)
        for (std::uint32_t c = 0; c < width; ++c)
            if (image.get_data()[r * width + c] != simsensor::pattern_value(r, c, width, camera_id, bits)) ++wrong;
    EXPECT_EQ(wrong, 0u);
}

// The result refers into the frame, so the frame has to outlive it. A frame without the entry
// makes at() throw, which fails the test.
data::CamDataInfo const& info_of(data::frame_data_map const& frame) {
    return dynamic_cast<data::CamDataInfo const&>(*frame.at("ch0_info"));
}

TEST_F(BaumerCam, ASoftwareTriggeredFrameCarriesThePatternAndItsInformation) {
    one_camera(sized(640, 480));
    callback_recorder recorder;
    auto const cam = online_cam(recorder);
    std::uint64_t id = 0;
    auto const frame = triggered_frame(*cam, recorder, &id);
    // The id starts at 0 and a first trigger without block offset gives 1, so a missing frame ends
    // the test here, before the recorded calls are read.
    ASSERT_EQ(id, 1u);
    EXPECT_EQ(recorder.calls.front(),
              (std::pair<std::uint64_t, double>{
                  id, state_of(*cam)->get_accessor()->exposure.value.effective_integration_time.value}));
    ASSERT_EQ(frame.count("ch0"), 1u);
    expect_pattern<std::uint8_t>(*frame.at("ch0"), 640, 480, 0, 8);
    auto const& info = info_of(frame);
    EXPECT_EQ(info.bit_depth, 8);
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 480);
    EXPECT_EQ(info.driver, "Baumer2");
    EXPECT_EQ(info.averages, 1);
    EXPECT_EQ(info.raw_frame_id, 1);
    EXPECT_EQ(info.pixel_format, "Mono8");
    EXPECT_EQ(info.sensor_info, "SimSensor");
}

TEST_F(BaumerCam, TheBlockOffsetShiftsTriggerIdsButNotFrameIds) {
    one_camera();
    callback_recorder recorder;
    auto const cam = online_cam(recorder);
    // The offset is added to the camera's own count: frame 1 is delivered as 500 + 1 = 501, while
    // raw_frame_id keeps the 1.
    state_of(*cam)->get_mutable_accessor()->block_offset = 500;
    std::uint64_t id = 0;
    auto const frame = triggered_frame(*cam, recorder, &id);
    EXPECT_EQ(id, 501u);
    EXPECT_EQ(recorder.calls.front().first, 501u);
    EXPECT_EQ(info_of(frame).raw_frame_id, 1);
}

TEST_F(BaumerCam, PackedFramesEqualTheirPatternForEitherLayout) {
    for (char const* sensor : {"CMV20000", "SimSensor"}) {
        SCOPED_TRACE(sensor);
        SetUp();
        one_camera(sized(33, 7, sensor));
        callback_recorder recorder;
        // The sensor name goes to the simulated camera and to the sensor_type setting alike, so
        // that the packing and the unpacking use the same layout.
        auto const cam = online_cam(
            recorder, element_items{}.with_device("init_pixelFormat", "Mono12p").with_node("sensor_type", sensor));
        auto const frame = triggered_frame(*cam, recorder);
        ASSERT_EQ(frame.count("ch0"), 1u);
        auto const& image = dynamic_cast<data::GenericData<std::uint16_t> const&>(*frame.at("ch0"));
        // 33 × 7 pixels: the odd last one has no pair and stays 0.
        for (std::uint32_t i = 0; i + 1 < 33 * 7; ++i)
            ASSERT_EQ(image.get_data()[i], simsensor::pattern_value(i / 33, i % 33, 33, 0, 12)) << i;
        // Of the 231 pixels, 230 form pairs and were compared above; index 230, row 6 and column
        // 32, is the single one left over.
        EXPECT_EQ(image.get_data()[33 * 7 - 1], 0);
        // The depth is that of the unpacked 16-bit words, not of the 12-bit samples.
        EXPECT_EQ(info_of(frame).bit_depth, 16);
    }
}

TEST_F(BaumerCam, SoftwareBinningMakesAWordImageOfTheBinnedSize) {
    one_camera(sized(2048, 1536));
    callback_recorder recorder;
    auto const cam =
        online_cam(recorder, element_items{}.with_device("xBinningSW", "2").with_device("yBinningSW", "2"));
    auto const frame = triggered_frame(*cam, recorder);
    auto const& image = dynamic_cast<data::GenericData<std::uint16_t> const&>(*frame.at("ch0"));
    EXPECT_EQ(image.getColumns(), 1024u);
    EXPECT_EQ(image.getRows(), 768u);
    EXPECT_EQ(info_of(frame).width, 1024);
    EXPECT_EQ(info_of(frame).height, 768);
    // Here the depth stays at the 8 bits of the camera format although the elements are 16 bits
    // wide, so a reader cannot derive the element type from bit_depth.
    EXPECT_EQ(info_of(frame).bit_depth, 8);
}

// Each row makes one frame faulty, follows it with a good one and checks three things: the report
// for the fault, the single delivery of the good frame, and a pending trigger count that returns
// to its start. A buffer that holds no image is passed over without log line or callback.
TEST_F(BaumerCam, FaultyBuffersAreReportedAndGoBack) {
    struct fault_case {
        frame_fault fault;
        std::vector<std::string> logged;
        bool reported;
        double value;  // of the report, with id 0
    };
    fault_case const cases[] = {
        {frame_fault::incomplete,
         {"Problems with obtained image (image incomplete) on device cam. Skipping this one."},
         true,
         0.0},
        {frame_fault::other_pixel_format, {"Unsupported raw data format in device cam."}, true, -1.0},
        {frame_fault::short_payload, {"Failed to create copy buffer."}, true, -2.0},
        {frame_fault::not_image, {}, false, 0.0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        SetUp();
        one_camera();
        callback_recorder recorder;
        auto const cam = online_cam(recorder);
        world().inject("S1", c.fault, false);
        // Taken before both triggers, so the comparison further down shows that the faulty frame
        // was settled as well as the good one.
        auto const pending_before = state_of(*cam)->get_accessor()->pending_trigger_count;
        auto const id = cam->trigger();
        ASSERT_NE(id, 0u);
        // A good frame after it: the faulty one has passed by then.
        auto const next = cam->trigger();
        // A reported fault adds its own call to that of the good frame; for not_image the good
        // frame's call is the only one.
        auto const calls = recorder.wait_for(c.reported ? 2 : 1);
        for (auto const& line : c.logged) EXPECT_EQ(logged(line), 1u) << line;
        ASSERT_EQ(calls.size(), c.reported ? 2u : 1u);
        auto const has = [&](std::pair<std::uint64_t, double> call) {
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        };
        // The literal -2.0 is exact in a double, so this comparison picks the short_payload row
        // alone. Its frame is looked up under the trigger's own id, whereas the other reported
        // rows announce id 0.
        if (c.value == -2.0) {
            // A failed copy still delivers the camera information, without image.
            auto const frame = cam->getData(id, 100);
            EXPECT_EQ(frame.count("ch0"), 0u);
            EXPECT_EQ(frame.count("ch0_info"), 1u);
        } else if (c.reported) {
            EXPECT_TRUE(has({0, c.value}));
        }
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](auto const& call) { return call.first == next; }), 1);
        EXPECT_EQ(state_of(*cam)->get_accessor()->pending_trigger_count, pending_before);
        // Every buffer is back: more frames, one after the other, than the stream has buffers.
        for (std::size_t i = 1; i <= 6; ++i) {
            cam->trigger();
            // Waiting for each frame before the next trigger keeps them strictly one after the
            // other. With two earlier calls the totals run from 3 to 8, with one from 2 to 7.
            ASSERT_EQ(recorder.wait_for(calls.size() + i).size(), calls.size() + i);
        }
    }
}

// Regression: an error inside a frame job (here a trigger id beyond 32 bits) escaped into the pool.
TEST_F(BaumerCam, AFrameThatCannotBeProcessedIsDroppedAndItsBufferGoesBack) {
    one_camera();
    callback_recorder recorder;
    auto const cam = online_cam(recorder);
    // With this offset the first frame gets 4294967295 + 1 = 2^32, which needs 33 bits. trigger()
    // can still return it, as its result has 64 bits, but the frame job cannot use it.
    state_of(*cam)->get_mutable_accessor()->block_offset = 0xFFFFFFFFu;
    EXPECT_EQ(cam->trigger(), std::uint64_t{1} << 32);
    ASSERT_TRUE(eventually([&] { return logged("cam ID: 1 blockOffset: 4294967295") == 1; }));
    EXPECT_TRUE(
        eventually([&] { return logged("A frame of device cam could not be processed and was dropped.") == 1; }));
    // Changed back only after both log lines: a job that had not yet read the offset would
    // otherwise compute a small id and deliver the frame.
    state_of(*cam)->get_mutable_accessor()->block_offset = 0;
    std::uint64_t id = 0;
    EXPECT_EQ(triggered_frame(*cam, recorder, &id).count("ch0"), 1u);
    // The dropped frame has used up the camera's count 1, so the next one is 2.
    EXPECT_EQ(id, 2u);
    // One call in all, that of the good frame; the dropped one is only logged.
    EXPECT_EQ(recorder.calls.size(), 1u);
}

TEST_F(BaumerCam, AnIncompleteBufferPostsADroppedFrameEvent) {
    one_camera();
    callback_recorder recorder;
    auto const cam = online_cam(recorder);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint64_t>> dropped;
    // The callback holds references to the mutex and the list, both local to this test, so it has
    // to be unregistered before they go out of scope.
    auto const registration = get_event_queue().register_external_callback<common::dropped_frame_event>(
        [&](unsigned long, std::shared_ptr<common::dropped_frame_event> event) {
            std::lock_guard const lock(mutex);
            dropped.emplace_back(event->name, event->frame_id);
        });
    world().inject("S1", frame_fault::incomplete, false);
    cam->trigger();
    ASSERT_EQ(recorder.wait_for(1).size(), 1u);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard const lock(mutex);
        // Comparing the whole list also rules out a second event for the same buffer. The wait is
        // needed because the event may arrive later than the recorder's call.
        return dropped == std::vector<std::pair<std::string, std::uint64_t>>{{"cam", 1}};
    }));
    get_event_queue().unregister_external_callback(registration);
}

TEST_F(BaumerCam, ATimestampGoingBackResetsTheDevice) {
    one_camera();
    callback_recorder recorder;
    auto const cam = online_cam(recorder);
    // A good frame first, to give the driver a timestamp against which the next one can go back.
    triggered_frame(*cam, recorder);
    world().inject("S1", frame_fault::timestamp_back, false);
    cam->trigger();
    auto const calls = recorder.wait_for(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, double>{0, -1.0}));
    EXPECT_EQ(logged("Detected timestamp corruption. Resetting device cam."), 1u);
    // The first such line comes from the initial start, the second from the return after the
    // reset, for which up to 30 seconds are allowed.
    EXPECT_TRUE(eventually([&] { return logged("***    cam => online    ***") >= 2; }, 30s));
}

TEST_F(BaumerCam, AnInternalClockDeliversConsecutiveFramesFoundByTheirTime) {
    one_camera();
    auto const cam = make_cam(element_items{}
                                  .with_device("init_triggerMode", "InternalClock")
                                  .with_device("init_fps", "25")
                                  .with_node("fps_max", "100"));
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::chrono::system_clock::time_point>> frames;
    cam->registerDataCallback([&](std::uint64_t id, double) {
        std::lock_guard const lock(mutex);
        frames.emplace_back(id, std::chrono::system_clock::now());
    });
    ASSERT_TRUE(cam_online(*cam));
    // In place before the run starts, so that the frames follow the steps below and not the speed
    // of the machine.
    driven_clock const clock;
    cam->set_Run(true);
    // Steps taken before the acquisition has started would pass without a frame and spoil the
    // count of 50.
    ASSERT_TRUE(eventually([&] { return count(journal(), "AcquisitionStart()") > 0; }));
    // Two seconds at 25 fps, a frame period at a time.
    EXPECT_TRUE(driven_clock::run(50, 40ms, [&] {
        std::lock_guard const lock(mutex);
        return frames.size();
    }));
    // The driver was created before the mutex and the list and is therefore destroyed after them,
    // so the callback that writes to both has to go first.
    cam->unregisterDataCallback();
    std::lock_guard const lock(mutex);
    // Callbacks may come in any order; sorting by id lets the next check compare neighbours.
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(frames.size(), 50u);
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].first, frames[i - 1].first + 1);
    // A frame is found again by its own capture time.
    auto& driver = dynamic_cast<Baumer2&>(*cam);
    // Samples a frame at every quarter: with 50 frames the step is 12 and the indices are 12, 24,
    // 36 and 48.
    for (std::size_t k = frames.size() / 4; k < frames.size(); k += frames.size() / 4) {
        auto const id = frames[k].first;
        auto frame = cam->getData(id, 1000);
        ASSERT_EQ(frame.count("ch0_info"), 1u) << id;
        auto const capture = info_of(frame).timestamp;
        // The frame is handed in again the way the link delivers it, so that the search below has
        // it to find. Its capture time was copied before, as the move takes away what info_of
        // referred to.
        driver.dataCallback_fromLink(std::move(frame), id, 0);
        EXPECT_EQ(cam->findClosestTriggerToTimestamp(capture, std::chrono::system_clock::now() + 200ms),
                  (std::pair<std::uint64_t, std::int64_t>{id, 0}));
    }
}

// A camera that synchronises only by resetting its counter, in InternalClock mode at 20 fps.
class ResetOnlyBaumerCam : public BaumerCam {
protected:
    std::shared_ptr<ICam> online_reset_only_cam(callback_recorder& recorder) {
        auto setup = camera("S1");
        // With both latch nodes absent the counter cannot be read at a chosen moment, which leaves
        // resetting it as the way to synchronise.
        setup.absent_nodes = {"TimestampLatch", "GevTimestampControlLatch"};
        one_camera(setup);
        return online_cam(
            recorder, element_items{}.with_device("init_triggerMode", "InternalClock").with_device("init_fps", "20"));
    }
    // Whether the driver has synchronised the camera again since its start.
    bool synchronised() const {
        // The line goes on with a varying time, so only its beginning is compared.
        auto const lines = capture.texts();
        return std::any_of(lines.begin(), lines.end(),
                           [](std::string const& line) { return line.rfind("sync clock (last sync was ", 0) == 0; });
    }
};

TEST_F(ResetOnlyBaumerCam, StreamsAcrossAResynchronisationWithoutCorruption) {
    callback_recorder recorder;
    auto const cam = online_reset_only_cam(recorder);
    driven_clock const clock;
    cam->set_Run(true);
    ASSERT_TRUE(eventually([&] { return count(journal(), "AcquisitionStart()") > 0; }));
    // Twelve seconds at 20 fps, a frame period at a time: the driver synchronises again after ten.
    EXPECT_TRUE(driven_clock::run(240, 50ms, [&] {
        // The recorder's callbacks append from other threads, hence its mutex for reading the
        // size.
        std::lock_guard const lock(recorder.mutex);
        return recorder.calls.size();
    }));
    EXPECT_TRUE(eventually([&] { return synchronised(); }));
    auto const calls = recorder.wait_for(240);
    EXPECT_EQ(calls.size(), 240u);
    EXPECT_EQ(logged("Detected timestamp corruption. Resetting device cam."), 0u);
    // An id of 0 marks the report of a failed frame, so none may appear among the 240 calls.
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](auto const& call) { return call.first == 0; }));
}

// Restarted after the start, the counter would have stamped the first frames by its count since the preparation,
// too short to tell them from the new count's, and the next frame would seem to go back.
TEST_F(ResetOnlyBaumerCam, TheCounterRestartsBeforeTheCameraStarts) {
    callback_recorder recorder;
    auto const cam = online_reset_only_cam(recorder);
    // Coming online may already have logged this line, so the test waits for the count to grow
    // instead of for a fixed number.
    auto const resumed = logged("cam resumed device");
    cam->set_Run(true);
    ASSERT_TRUE(eventually([&] { return logged("cam resumed device") > resumed; }));
    auto const entries = journal();
    // Searching from the back finds the latest start. The reverse range up to it holds the entries
    // after the start, where no reset may appear; the range from it to rend() holds the earlier
    // ones, where a reset must be.
    auto const start = std::find(entries.rbegin(), entries.rend(), "AcquisitionStart()");
    ASSERT_NE(start, entries.rend());
    EXPECT_EQ(std::find(entries.rbegin(), start, "GevTimestampControlReset()"), start) << "restarted after the start";
    EXPECT_NE(std::find(start, entries.rend(), "GevTimestampControlReset()"), entries.rend());
}

TEST_F(ResetOnlyBaumerCam, AFrameStampedBeforeTheCounterRestartedKeepsItsTimeAndCorruptsNoLaterFrame) {
    callback_recorder recorder;
    auto const cam = online_reset_only_cam(recorder);
    driven_clock const clock;
    cam->set_Run(true);
    ASSERT_TRUE(eventually([&] { return count(journal(), "AcquisitionStart()") > 0; }));
    auto const delivered = [&] {
        std::lock_guard const lock(recorder.mutex);
        return recorder.calls.size();
    };
    // Ten seconds: the next steps pass the time after which the driver synchronises again.
    ASSERT_TRUE(driven_clock::run(200, 50ms, delivered));
    // Checks the premise of the next part: the second synchronisation must still be ahead when the
    // pool gets blocked.
    ASSERT_FALSE(synchronised());
    std::size_t held = 0;
    {
        // The frames of these steps are stamped by the old counter and wait for their jobs until the counter
        // has restarted; the driver's pass itself waits on the driven clock, so it takes a few steps to get there.
        pool_blocker blocked(4);
        // Each round releases one frame period and gives the driver up to half a second of real
        // time to react. The limit of 10 rounds ends the loop if no synchronisation comes; held
        // then tells how many frames are waiting.
        while (!synchronised() && held < 10) {
            sim::world::instance().advance_clock(50ms);
            ++held;
            (void)eventually([&] { return synchronised(); }, 500ms);
        }
        ASSERT_TRUE(synchronised());
    }
    EXPECT_TRUE(driven_clock::run(20, 50ms, [&] {
        auto const count = delivered();
        // Counts only frames beyond the first 200 and the held ones, which are delivered during
        // these steps too. With held = 3, 202 calls give 0 and 204 give 1; without the comparison
        // the unsigned difference would wrap round.
        return count > 200 + held ? count - 200 - held : 0;
    }));
    auto const calls = recorder.wait_for(220 + held);
    ASSERT_EQ(calls.size(), 220 + held);
    EXPECT_EQ(logged("Detected timestamp corruption. Resetting device cam."), 0u);
    // The held frames keep their capture times, a frame period apart from their neighbours' (in frame order: the
    // pool's jobs deliver the held frames in any order).
    std::vector<std::uint64_t> ids;
    for (auto const& call : calls) ids.push_back(call.first);
    std::sort(ids.begin(), ids.end());
    std::vector<std::chrono::system_clock::time_point> captures;
    // Starts at the last frame before the block and ends at the second one after it. With held = 3
    // these are indices 199 to 204, of which 200 to 202 were held, so both changes between the
    // counters are covered.
    for (std::size_t k = 199; k <= 201 + held; ++k) {
        auto const frame = cam->getData(ids[k], 1000);
        ASSERT_EQ(frame.count("ch0_info"), 1u) << ids[k];
        captures.push_back(info_of(frame).timestamp);
    }
    // captures[0] belongs to ids[199], so ids[198 + k] names the earlier frame of a failing pair.
    for (std::size_t k = 1; k < captures.size(); ++k) EXPECT_EQ(captures[k] - captures[k - 1], 50ms) << ids[198 + k];
}

TEST_F(BaumerCam, ALineEdgeAndTheFreeRunDeliverFrames) {
    struct mode_case {
        char const* mode;
        bool line;
    };
    for (auto const& [mode, line] : {mode_case{"External", true}, mode_case{"Free", false}}) {
        SCOPED_TRACE(mode);
        SetUp();
        one_camera();
        callback_recorder recorder;
        auto const cam = online_cam(
            recorder, element_items{}.with_device("init_triggerMode", mode).with_device("TriggerInLine", "Line0"));
        // Applies the mode already set once more and waits for its future, so the mode is in force
        // before an edge is given.
        auto const applied = cam->set_TriggerMode(cam->get_TriggerMode());
        ASSERT_EQ(applied.wait_for(20s), std::future_status::ready);
        ASSERT_TRUE(eventually([&] { return cam->get_Run() && count(journal(), "AcquisitionStart()") > 0; }));
        // Given only after the acquisition has started, as the external mode needs this edge for
        // its frame. The free run delivers without one and may already have sent several, hence
        // the lower bound below.
        if (line) world().signal_line("S1", "Line0", true);
        auto const calls = recorder.wait_for(1);
        ASSERT_GE(calls.size(), 1u);
        EXPECT_EQ(cam->getData(calls.front().first, 100).count("ch0"), 1u);
    }
}

TEST_F(BaumerCam, AFullQueueReturnsTheBufferAndStillPostsAJob) {
    one_camera();
    auto link = halted_link(make_state({}));
    std::vector<std::unique_ptr<BGAPI2::Buffer>> buffers;
    for (int i = 0; i < 11; ++i) buffers.push_back(std::make_unique<BGAPI2::Buffer>());
    {
        // With the pool blocked no job takes a buffer out, so the ten calls below fill the queue
        // and the eleventh finds it full.
        pool_blocker blocked(4);
        for (int i = 0; i < 10; ++i) Baumer2DeviceLink::newBufferEventHandler(link.get(), buffers[i].get());
        EXPECT_EQ(logged("Frame buffer queue full! Dropped frame!"), 0u);
        auto const started = std::chrono::steady_clock::now();
        Baumer2DeviceLink::newBufferEventHandler(link.get(), buffers[10].get());
        // The handler does not give up at once on a full queue but waits at least 10 ms for room.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 10ms);
        EXPECT_EQ(logged("Frame buffer queue full! Dropped frame!"), 1u);
        // Handed straight back (this buffer belongs to no stream, so the stand-in refuses it).
        EXPECT_EQ(logged("failed to queue buffer. Connection lost?"), 1u);
        // One job per call, the dropped buffer's included: 10 + 1.
        EXPECT_EQ(link_test_access::jobs(*link), 11u);
        // Ending the link while its jobs wait: they run once the pool is free, before the link is gone.
        auto const release = std::async(std::launch::async, [&] {
            // The destructor's tear-down comes before its wait for the jobs.
            EXPECT_TRUE(eventually([&] { return logged("cam closing -> cleaning up device link.") > 0; }));
            blocked.release();
        });
        link.reset();
    }
}

TEST(BaumerTime, TimestampsConvertAroundTheSynchronisation) {
    struct conversion_case {
        std::uint64_t ticks;
        std::int64_t microseconds;
    };
    auto const state = make_state({});
    auto locked = state->get_mutable_accessor();
    // At 125 MHz a microsecond is 125 ticks: 1,125,000 lies 125,000 ticks after the
    // synchronisation, so 1000 µs. The count 875,000 lies as far before it and needs a signed
    // difference, though ticks are unsigned.
    locked->device_time_frequency = 125'000'000;
    locked->clock_sync_ticks = 1'000'000;
    for (auto const& [ticks, microseconds] :
         {conversion_case{1'125'000, 1000}, conversion_case{875'000, -1000}, conversion_case{1'000'000, 0},
          // Regression: a count of 2^33 µs wrapped in 32 bits.
          conversion_case{1'000'000 + (std::uint64_t{1} << 33) * 125, std::int64_t{1} << 33}}) {
        auto const host = impl::convert_baumer_timestamp_to_vexlar_timestamp(*locked, ticks);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(host - locked->clock_sync_time).count(),
                  microseconds)
            << ticks;
    }
}

TEST(BaumerTime, LegacyTimestampsAreMovedBackByTheIntegrationTime) {
    auto const state = make_state({});
    auto locked = state->get_mutable_accessor();
    auto exposure = locked->exposure.value;
    exposure.effective_integration_time.value = 12.5;
    locked->exposure = exposure;
    // Outside timestamp mode 1 the correction is zero, whatever the exposure; in mode 1 it is the
    // integration time, 12.5 ms or 12,500 µs.
    EXPECT_EQ(impl::readout_correction(*locked), std::chrono::microseconds(0));
    locked->timestamp_mode = 1;
    EXPECT_EQ(impl::readout_correction(*locked), std::chrono::microseconds(12'500));
}

TEST(BaumerTime, TheReceivedRateAveragesItsWindow) {
    std::vector<std::uint64_t> intervals(400, 33'333);
    // The window is 10 s × 30 fps = 300 frames, so the oldest 100 intervals are removed from the
    // caller's vector, the odd 1 at the front among them. The rest average 33,333 µs, which is
    // 1,000,000 / 33,333 = 30.0003 fps; with the 1 kept, the rate would be off.
    intervals.front() = 1;
    EXPECT_NEAR(impl::received_frame_rate(intervals, 10, 30), 30.0003, 1e-4);
    EXPECT_EQ(intervals.size(), 300u);
    std::vector<std::uint64_t> none;
    EXPECT_EQ(impl::received_frame_rate(none, 10, 30), 0);
    // Intervals that add up to zero give a rate of 0 instead of a division by zero.
    std::vector<std::uint64_t> zeros(5, 0);
    EXPECT_EQ(impl::received_frame_rate(zeros, 10, 30), 0);
    // A rate near 0 or beyond any bound keeps a window of at least one and at most a million frames.
    std::vector<std::uint64_t> two{1000, 2000};
    // The window shrinks to the newest interval, 2000 µs, hence 500 fps.
    EXPECT_EQ(impl::received_frame_rate(two, 10, 1e-12), 500);
    EXPECT_EQ(two.size(), 1u);
    std::vector<std::uint64_t> many(3, 1000);
    EXPECT_EQ(impl::received_frame_rate(many, 10, 1e300), 1000);
    EXPECT_EQ(many.size(), 3u);
}

TEST_F(BaumerCam, EveryHundredthTriggerSumLogsTheStreamStatistics) {
    one_camera();
    auto link = halted_link(make_state({}));
    // Only sums divisible by 100 are logged, so 101 stays silent and 100 writes the lines.
    link_test_access::statistics(*link, 101);
    EXPECT_EQ(logged("cam trigger source: Software"), 0u);
    link_test_access::statistics(*link, 100);
    auto const lines = capture.texts();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](std::string const& line) {
                                // The block id is printed as 16 hexadecimal digits, so the sum 100
                                // appears as 64. The bitrate after it varies, so just the
                                // beginning is compared.
                                return line.rfind("cam stats:  BlockID: 0000000000000064 W: 64 H: 48 Bitrate: ", 0) ==
                                       0;
                            }),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](std::string const& line) {
                                return line.rfind("cam buffers: AnnouncedCount: 5, AwaitDeliveryCount: 0", 0) == 0;
                            }),
              1);
    EXPECT_EQ(logged("cam trigger source: Software"), 1u);
}

// Switches measurement profiling on for a suite of its own: SetUpTestSuite runs once, before the
// first fixture object is made, so the setting is there when the driver is created.
class BaumerProfiling : public BaumerCam {
protected:
    static void SetUpTestSuite() { use_settings({{"enable_measurement_profiling", "true"}}); }
};

TEST_F(BaumerProfiling, FramesCarryTheLinksAndTheFrameBuffersTimePoints) {
    one_camera();
    callback_recorder recorder;
    auto const cam = online_cam(recorder);
    auto const frame = triggered_frame(*cam, recorder);
    auto const& profile = dynamic_cast<data::ProfileData const&>(*frame.at("profiling"));
    // The step names are collected first so that repeats stay visible: each of the four has to
    // occur exactly once in a frame.
    std::vector<std::string> names;
    for (auto const& [name, time] : profile.get_steps()) names.push_back(name);
    for (char const* step :
         {"enter_BaumerDeviceLink_cam", "leave_BaumerDeviceLink_cam", "enter_FramebufferRaw", "leave_FramebufferRaw"})
        EXPECT_EQ(count(names, step), 1u) << step;
}

}  // namespace
}  // namespace vexlar::mods::baumer::testing_support
