/*
 * Feeds hand-built simulated frames straight into a VimbaFrameObserver and checks everything that
 * comes out of it. A test builds a frame, passes it to receive, and then reads the recorded data
 * callbacks, the dropped-frame events, the count of requeued buffers, the log and the block id in
 * the shared device state. Frames are handled on the calling thread, so deliveries can be read as
 * soon as receive returns, while events are collected through the event queue and need a marker to
 * tell that they are complete. The observer copies its arguments when it is made, so a test that
 * changes the device element or the reset time has to make a new one. One test runs in a process
 * of its own because it needs other settings.
 */
#include "vimba_frame_observer.hpp"

#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/mods/vimba_sdk/sim_world.hpp"

#include "vimba_driver_fixture.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/device_element.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vexlar::mods::vimba {
namespace {

using hspex_test::scoped_capture;
using namespace std::chrono_literals;
using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

using test::sdk;
using test::world;

// The values come back in the expectations: init_integrationTime 10 as the exposure, gain 3, the
// sensor type and user field in the camera information, and the last entry "raw" as the key of the
// image, with "raw_info" beside it.
hspex_test::device_element observer_element() {
    return {{{"plugin", "Vimba"}, {"displayName", "cam1"}},
            {{"model", "1800 U-2050m"}, {"init_integrationTime", "10"}},
            {{"flipX", "false"}, {"flipY", "false"}, {"color", "false"}, {"gain", "3"}, {"integrationTimeFact", "1"}},
            {{"sensor_type", "IMX264"}, {"user_field", "field"}},
            "raw"};
}

// Every dropped-frame event, in raising order. A marker raised after an action tells that every event of
// the action has arrived.
class dropped_events {
public:
    // Subscribes for the lifetime of the object. The handler captures this, so the destructor has
    // to end the subscription before the list and the mutex go away.
    dropped_events() {
        id = get_event_queue().register_external_callback<common::dropped_frame_event>(
            [this](unsigned long, std::shared_ptr<common::dropped_frame_event> event) {
                std::lock_guard lock(mutex);
                events.emplace_back(event->name, event->frame_id);
                arrived.notify_all();
            });
    }
    ~dropped_events() { get_event_queue().unregister_external_callback(id); }

    // Raises the marker behind the events already queued and waits up to a minute for it to arrive
    // last. The list is emptied on the way out, so a second call in the same test returns just the
    // events raised since the first.
    std::vector<std::pair<std::string, std::uint64_t>> all_so_far() {
        get_event_queue().raise<common::dropped_frame_event>("marker", 0);
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::minutes(1),
                         [&] { return !events.empty() && events.back().first == "marker"; });
        auto seen = events;
        events.clear();
        // The marker is the last entry of the copy and is no event of the test, so it is taken
        // off.
        seen.pop_back();
        return seen;
    }

private:
    unsigned long id = 0;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, std::uint64_t>> events;
};

// One call of the data callback with its three arguments, kept so that a test can look at them
// after the observer has returned.
struct delivery {
    data::frame_data_map map;
    unsigned int id;
    double exposure;
};

// Holds one simulated camera "C1", an observer on it and the device state both sides share. A test
// that needs another configuration calls make_observer again, which replaces the state and the
// observer together.
class VimbaFrameObserverTest : public testing::Test {
protected:
    // The settings are read once per process, so they are pointed at a directory without overrides
    // before the first observer exists. The process id in the name keeps test processes that run
    // side by side apart.
    static void SetUpTestSuite() {
        hspex_test::settings_directory const directory("vimba_observer_" + std::to_string(getpid()), {});
        common::settings_file::instance(directory.path.string());
    }

    void SetUp() override {
        // The simulated world is shared by the tests of a process; without the reset, requeue
        // counts and cameras of an earlier test would carry over.
        world().reset();
        sim::camera setup;
        setup.id = "C1";
        world().add_camera(setup);
        ASSERT_EQ(sdk().Startup(), VmbCPP::VmbErrorSuccess);
        ASSERT_EQ(sdk().GetCameraByID("C1", camera), VmbCPP::VmbErrorSuccess);
        make_observer(observer_element());
    }

    void TearDown() override {
        // The observer is released while the SDK it was made against is still running. After a
        // failed SetUp the pointer is null and the reset does nothing.
        observer.reset();
        sdk().Shutdown();
    }

    // Parses the element into a fresh state and builds the observer around it. The XML document
    // lives just for this call, and reset_time and reset_ticks are copied here, so a test sets
    // them beforehand. The state stays shared, which lets a test change offsets or temperature
    // between two frames.
    void make_observer(hspex_test::device_element const& e) {
        pugi::xml_document document;
        state = common::locked_type<VimbaDeviceState>::make_shared(e.parse(document));
        VimbaFrameObserver::VimbaFrameObserverArgs_t args;
        args.displayName = "cam1";
        args.dataCallback = [this](data::frame_data_map map, unsigned int id, double exposure) {
            // Runs before the delivery is recorded, so a hook that throws leaves no entry in
            // deliveries.
            if (during_callback) during_callback();
            deliveries.push_back({std::move(map), id, exposure});
        };
        args.deviceState = state;
        args.timestampResetTime = reset_time;
        args.timestampResetTicks = reset_ticks;
        observer = std::make_shared<VimbaFrameObserver>(camera, args, clock_offset);
    }

    // Calls the observer as the SDK would, but on the test's own thread; that is why deliveries
    // needs no lock.
    void receive(sim::frame const& frame) { observer->FrameReceived(sim::make_frame(frame)); }

    // Pixel i holds i modulo 256, so a 4 by 2 frame carries 0 to 7 and any mix-up of rows and
    // columns shows in the values.
    static sim::frame mono8(std::uint32_t width, std::uint32_t height, std::uint64_t id = 0) {
        sim::frame frame;
        frame.id = id;
        frame.width = width;
        frame.height = height;
        for (std::uint32_t i = 0; i < width * height; ++i) frame.bytes.push_back(static_cast<std::uint8_t>(i));
        return frame;
    }

    // Takes the bytes as they are, without checking them against the size and format. The frame id
    // keeps the default of sim::frame.
    static sim::frame of(VmbCPP::VmbPixelFormatType format, std::uint32_t width, std::uint32_t height,
                         std::vector<std::uint8_t> bytes) {
        sim::frame frame;
        frame.pixel_format = format;
        frame.width = width;
        frame.height = height;
        frame.bytes = std::move(bytes);
        return frame;
    }

    // Null means that the map has no "raw" entry or that its pixels are of another type than T, so
    // asserting the pointer also checks the element type. Asking for a delivery that was not made
    // throws out_of_range.
    template <class T>
    std::shared_ptr<data::GenericData<T>> image(std::size_t delivered = 0) const {
        auto const found = deliveries.at(delivered).map.find("raw");
        if (found == deliveries.at(delivered).map.end()) return nullptr;
        return std::dynamic_pointer_cast<data::GenericData<T>>(found->second);
    }

    // Throws if the delivery has no "raw_info" entry, as with the empty map of an incomplete
    // frame.
    std::shared_ptr<data::CamDataInfo> info(std::size_t delivered = 0) const {
        return std::dynamic_pointer_cast<data::CamDataInfo>(deliveries.at(delivered).map.at("raw_info"));
    }

    // Flattens the array in storage order, with the channels of a pixel side by side, so it
    // compares directly with a list of expected values.
    template <class T>
    static std::vector<T> elements(data::GenericData<T> const& array) {
        return std::vector<T>(array.get_data(), array.get_data() + array.length());
    }

    // The accessor is a temporary and gives the state back at the end of the statement. Keeping
    // one across receive would make the observer time out on the state.
    std::uint64_t block_id() { return state->get_accessor()->blockID; }
    std::uint64_t requeues() { return world().requeues("C1"); }

    VmbCPP::CameraPtr camera;
    std::shared_ptr<common::locked_type<VimbaDeviceState>> state;
    // A fixed moment 18250 days after the epoch that stands for the instant at which the camera
    // clock showed reset_ticks. Being fixed, it makes the expected capture times exact.
    time_point reset_time = time_point(std::chrono::hours(24 * 365 * 50));
    std::uint64_t reset_ticks = 0;
    // Correction in milliseconds that is added to capture times; shared, so a test can store a
    // value the observer then sees.
    std::shared_ptr<std::atomic<int>> clock_offset = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<VimbaFrameObserver> observer;
    std::vector<delivery> deliveries;
    std::function<void()> during_callback;
    // Declared last and therefore destroyed first: the subscription ends before the other members
    // go.
    dropped_events events;
};

TEST_F(VimbaFrameObserverTest, AMono8FrameBecomesTheImageAndItsCameraInformation) {
    scoped_capture capture;
    receive(mono8(4, 2));
    ASSERT_EQ(deliveries.size(), 1u);
    auto const& delivered = deliveries[0];
    // The simulated frame has number 0 and the driver counts from 1, so the callback id,
    // raw_frame_id and the block id are all 1 here.
    EXPECT_EQ(delivered.id, 1u);
    EXPECT_EQ(delivered.exposure, 10.0);
    ASSERT_EQ(delivered.map.size(), 2u);
    auto const array = image<std::uint8_t>();
    ASSERT_TRUE(array);
    EXPECT_EQ(array->getRows(), 2u);
    EXPECT_EQ(array->getColumns(), 4u);
    EXPECT_EQ(array->getChannels(), 1u);
    EXPECT_EQ(elements(*array), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    auto const camera_info = info();
    ASSERT_TRUE(camera_info);
    EXPECT_EQ(camera_info->raw_frame_id, 1);
    EXPECT_EQ(camera_info->bit_depth, 8);
    EXPECT_EQ(camera_info->pixel_format, "Mono8");
    EXPECT_EQ(camera_info->driver, "Vimba");
    EXPECT_EQ(camera_info->width, 4);
    EXPECT_EQ(camera_info->height, 2);
    EXPECT_EQ(camera_info->gain, 3.0);
    EXPECT_EQ(camera_info->integration_time, 10.0);
    EXPECT_EQ(camera_info->sensor_info, "IMX264");
    EXPECT_EQ(camera_info->user_field, "field");
    EXPECT_EQ(camera_info->averages, 1);
    EXPECT_FALSE(camera_info->binning);
    EXPECT_EQ(block_id(), 1u);
    EXPECT_EQ(requeues(), 1u);
    auto const texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "cam1 -> internal frame id: 1"), texts.end());
    EXPECT_TRUE(events.all_so_far().empty());
}

// Camera frame 9 becomes block 10. The offset of 500 is added for the callback alone, giving 510,
// while the block id and raw_frame_id stay at 10.
TEST_F(VimbaFrameObserverTest, BlockOffsetsMoveTheCallbackIdOnly) {
    state->get_mutable_accessor()->blockOffsets = 500;
    receive(mono8(4, 2, 9));
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(block_id(), 10u);
    EXPECT_EQ(info()->raw_frame_id, 10);
    EXPECT_EQ(deliveries[0].id, 510u);
}

// One encoded frame and what it should decode to. The pixels are flattened over the channels, and
// recorded is the format name expected in the camera information, which differs from the camera's
// own for Mono12Packed.
struct decoding_case {
    char const* name;
    VmbCPP::VmbPixelFormatType format;
    std::uint32_t width, height;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint16_t> pixels;  // uint16 images
    std::uint64_t channels;
    char const* recorded;
};

TEST_F(VimbaFrameObserverTest, PackedAndWideFormatsDecodeIntoSixteenBitPixels) {
    // Both 12-bit layouts encode 0x321 and 0x654. Mono12p is a little-endian bit stream: 0x21 plus
    // the low nibble 3 of 0x43 gives 0x321, and the high nibble 4 with 0x65 above it gives 0x654.
    // Mono12Packed keeps the upper eight bits in the outer bytes and the two low nibbles in the
    // middle one: 0x32 and 1, then 0x65 and 4. The odd widths end in a partial group: three 12-bit
    // pixels need 36 bits, thus 5 bytes, and five 10-bit pixels need 50 bits, thus 7.
    decoding_case const cases[] = {
        {"Mono12p", VmbCPP::VmbPixelFormatMono12p, 2, 1, {0x21, 0x43, 0x65}, {0x321, 0x654}, 1, "Mono12p"},
        {"Mono12Packed", VmbCPP::VmbPixelFormatMono12Packed, 2, 1, {0x32, 0x41, 0x65}, {0x321, 0x654}, 1, "Mono12p"},
        {"Mono10p", VmbCPP::VmbPixelFormatMono10p, 4, 1, {0x01, 0x08, 0x30, 0x00, 0x01}, {1, 2, 3, 4}, 1, "Mono10p"},
        {"Mono12p odd",
         VmbCPP::VmbPixelFormatMono12p,
         3,
         1,
         {0x21, 0x43, 0x65, 0x87, 0x09},
         {0x321, 0x654, 0x987},
         1,
         "Mono12p"},
        {"Mono10p partial",
         VmbCPP::VmbPixelFormatMono10p,
         5,
         1,
         {0x01, 0x08, 0x30, 0x00, 0x01, 0x05, 0x00},
         {1, 2, 3, 4, 5},
         1,
         "Mono10p"},
        {"Mono12", VmbCPP::VmbPixelFormatMono12, 2, 1, {0xFF, 0x0F, 0x01, 0x00}, {0xFFF, 1}, 1, "Mono12"},
        {"Rgb16", VmbCPP::VmbPixelFormatRgb16, 1, 1, {1, 0, 2, 0, 3, 1}, {1, 2, 0x103}, 3, "Rgb16"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // image and info read the first delivery by default, so the one of the previous case has
        // to go.
        deliveries.clear();
        receive(of(c.format, c.width, c.height, c.bytes));
        ASSERT_EQ(deliveries.size(), 1u);
        auto const array = image<std::uint16_t>();
        ASSERT_TRUE(array);
        EXPECT_EQ(array->getRows(), c.height);
        EXPECT_EQ(array->getColumns(), c.width);
        EXPECT_EQ(array->getChannels(), c.channels);
        EXPECT_EQ(elements(*array), c.pixels);
        // The depth is that of the stored pixel, 16, even where the camera sent 10 or 12 bits.
        EXPECT_EQ(info()->bit_depth, 16);
        EXPECT_EQ(info()->pixel_format, c.recorded);
    }
}

// Two pixels of three channels are six bytes, and they stay eight bits wide in the same order.
TEST_F(VimbaFrameObserverTest, Rgb8IsCopiedUnchanged) {
    receive(of(VmbCPP::VmbPixelFormatRgb8, 2, 1, {1, 2, 3, 4, 5, 6}));
    auto const array = image<std::uint8_t>();
    ASSERT_TRUE(array);
    EXPECT_EQ(array->getChannels(), 3u);
    EXPECT_EQ(elements(*array), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(info()->pixel_format, "Rgb8");
}

// An RGGB mosaic of a flat colour: R 200, G 100, B 50.
std::vector<std::uint8_t> flat_mosaic(std::uint32_t side) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t r = 0; r < side; ++r)
        for (std::uint32_t c = 0; c < side; ++c)
            bytes.push_back(r % 2 == 0 ? (c % 2 == 0 ? 200 : 100) : (c % 2 == 0 ? 100 : 50));
    return bytes;
}

// The same mosaic goes through two observers. Without doBayerCorrection it stays a one-channel
// image; with it the result has three channels.
TEST_F(VimbaFrameObserverTest, BayerFramesAreDemosaicedOnlyWithCorrection) {
    receive(of(VmbCPP::VmbPixelFormatBayerRG8, 6, 6, flat_mosaic(6)));
    auto const mosaic = image<std::uint8_t>();
    ASSERT_TRUE(mosaic);
    EXPECT_EQ(mosaic->getChannels(), 1u);
    EXPECT_EQ(elements(*mosaic), flat_mosaic(6));

    make_observer(observer_element().device("doBayerCorrection", "true"));
    deliveries.clear();
    receive(of(VmbCPP::VmbPixelFormatBayerRG8, 6, 6, flat_mosaic(6)));
    auto const colour = image<std::uint8_t>();
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->getChannels(), 3u);
    // Row 2, column 2 is a red site, so green and blue must come from its neighbours. As the
    // colour is flat, averaging equal samples gives exactly 100 and 50.
    EXPECT_EQ(colour->at(2, 2, 0), 200);
    EXPECT_EQ(colour->at(2, 2, 1), 100);
    EXPECT_EQ(colour->at(2, 2, 2), 50);
    // The recorded format remains the camera's, although the image has been turned into colour.
    EXPECT_EQ(info()->pixel_format, "BayerRG8");

    deliveries.clear();
    // Twelve bits arrive in two bytes per pixel here: 4 by 4 pixels take 32 bytes. The wide path
    // has to keep 16-bit pixels through the demosaicing.
    receive(of(VmbCPP::VmbPixelFormatBayerBG12, 4, 4, std::vector<std::uint8_t>(32, 1)));
    auto const wide = image<std::uint16_t>();
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->getChannels(), 3u);
    EXPECT_EQ(info()->bit_depth, 16);
}

TEST_F(VimbaFrameObserverTest, TheCamerasEncodingsComeBackThroughTheDecoders) {
    std::uint32_t const width = 7, height = 3;  // odd: packed frames end in a partial group
    // Rendered pixel i holds i + 1020 modulo the range. With 10 bits the value wraps at i = 4,
    // where 1024 becomes 0; with 12 bits the values run on to 1040 and need more than ten bits.
    std::uint64_t const frame_id = 1020;
    for (auto const& [name, code] :
         {std::pair{"Mono10p", VmbCPP::VmbPixelFormatMono10p}, std::pair{"Mono12p", VmbCPP::VmbPixelFormatMono12p},
          std::pair{"Mono12Packed", VmbCPP::VmbPixelFormatMono12Packed},
          std::pair{"BayerRG12p", VmbCPP::VmbPixelFormatBayerRG12p}}) {
        SCOPED_TRACE(name);
        deliveries.clear();
        auto frame = of(code, width, height, sim::render(name, width, height, frame_id));
        frame.id = frame_id;
        receive(frame);
        ASSERT_EQ(deliveries.size(), 1u);
        auto const array = image<std::uint16_t>();
        ASSERT_TRUE(array);
        // BayerRG12p counts as 12 bits and stays a plain mosaic, because this observer has no
        // correction switched on.
        unsigned const bits = std::string(name).starts_with("Mono10") ? 10 : 12;
        for (std::uint32_t i = 0; i < width * height; ++i)
            ASSERT_EQ(array->get_data()[i], (i + frame_id) % (1u << bits)) << i;
    }
}

// The consumer still gets a call, with an empty map, id 0 and exposure 0, so it learns of the
// loss. The event carries the camera's own number 7, not 8, and the block id stays 0 because the
// frame is turned away before it is counted.
TEST_F(VimbaFrameObserverTest, AnIncompleteFrameIsReportedAndPassedOnEmpty) {
    scoped_capture capture;
    auto frame = mono8(4, 2, 7);
    frame.status = VmbCPP::VmbFrameStatusIncomplete;
    receive(frame);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_TRUE(deliveries[0].map.empty());
    EXPECT_EQ(deliveries[0].id, 0u);
    EXPECT_EQ(deliveries[0].exposure, 0.0);
    EXPECT_EQ(events.all_so_far(), (std::vector<std::pair<std::string, std::uint64_t>>{{"cam1", 7}}));
    EXPECT_EQ(requeues(), 1u);
    EXPECT_EQ(block_id(), 0u);
    auto const entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, common::level::info);
    EXPECT_EQ(entries[0].text, "Problems with obtained image (image incomplete) on device cam1. Skipping this one.");
}

// The number in the event tells how far the frame got. Failing to read the size or format happens
// before counting, so the camera's 5 is reported; later failures report the block id 6. In each
// case the buffer goes back to the camera and the data callback is not called.
TEST_F(VimbaFrameObserverTest, FramesThatCannotBeDecodedAreDroppedAndStillRequeued) {
    struct dropping {
        char const* name;
        // Spoils one thing in an otherwise valid 4 by 2 Mono8 frame, so the outcome of a case has
        // a single cause.
        std::function<void(sim::frame&)> change;
        std::uint64_t event;  // the frame's number in the event
        char const* logged;   // among the messages
    };
    dropping const cases[] = {
        {"BayerGR8", [](sim::frame& f) { f.pixel_format = VmbCPP::VmbPixelFormatBayerGR8; }, 6,
         "Unsupported pixel format from camera! Image cannot be processed."},
        {"short buffer", [](sim::frame& f) { f.bytes.resize(7); }, 6,
         "cam1 frame 6 is shorter than its pixel format needs"},
        {"short packed buffer",
         [](sim::frame& f) {
             f.pixel_format = VmbCPP::VmbPixelFormatMono12p;
             // Eight pixels of 12 bits need 96 bits, thus 12 bytes; 11 is one short.
             f.bytes.resize(11);
         },
         6, "cam1 frame 6 is shorter than its pixel format needs"},
        {"width fails", [](sim::frame& f) { f.width_fails = true; }, 5,
         "cam1 could not read the size or pixel format of frame 5"},
        {"pixel format fails", [](sim::frame& f) { f.pixel_format_fails = true; }, 5,
         "cam1 could not read the size or pixel format of frame 5"},
        {"image fails", [](sim::frame& f) { f.image_fails = true; }, 6, "VIMBA: FrameObserver - internal error"},
    };
    // The world is not reset between the cases, so the count keeps growing by one per case.
    std::uint64_t expected_requeues = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = mono8(4, 2, 5);
        c.change(frame);
        scoped_capture capture;
        receive(frame);
        EXPECT_TRUE(deliveries.empty());
        EXPECT_EQ(events.all_so_far(), (std::vector<std::pair<std::string, std::uint64_t>>{{"cam1", c.event}}));
        EXPECT_EQ(requeues(), ++expected_requeues);
        auto const texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.logged), texts.end());
    }
}

TEST_F(VimbaFrameObserverTest, SoftwareBinningSumsBlocksAndSaturates) {
    make_observer(observer_element().device("xBinningSW", "2").device("yBinningSW", "2"));
    receive(of(VmbCPP::VmbPixelFormatMono8, 4, 4, std::vector<std::uint8_t>(16, 255)));
    auto const binned = image<std::uint16_t>();
    ASSERT_TRUE(binned);
    // Four pixels of 255 sum to 1020, which does not fit eight bits; binned images are therefore
    // 16 bits wide even for Mono8 input.
    EXPECT_EQ(elements(*binned), std::vector<std::uint16_t>(4, 1020));
    EXPECT_EQ(info()->width, 2);
    EXPECT_EQ(info()->height, 2);

    deliveries.clear();
    // Four pixels of 65535 would sum to 262140. The result stops at 65535 instead of wrapping
    // around.
    receive(of(VmbCPP::VmbPixelFormatMono16, 2, 2, std::vector<std::uint8_t>(8, 0xFF)));
    EXPECT_EQ(elements(*image<std::uint16_t>()), std::vector<std::uint16_t>{65535});

    // Ten columns make three whole blocks of three. The tenth pixel, 9, belongs to no whole block
    // and is left out, and the sums are 3, 12 and 21.
    make_observer(observer_element().device("xBinningSW", "3"));
    deliveries.clear();
    receive(mono8(10, 1));
    auto const columns = image<std::uint16_t>();
    ASSERT_TRUE(columns);
    EXPECT_EQ(elements(*columns), (std::vector<std::uint16_t>{0 + 1 + 2, 3 + 4 + 5, 6 + 7 + 8}));
}

TEST_F(VimbaFrameObserverTest, CaptureTimesComeFromTheCamerasClockInSignedMicroseconds) {
    // Clock readings in nanoseconds and the capture time expected for them, as a distance from
    // reset_time.
    struct timing {
        char const* name;
        std::uint64_t reset_ticks;
        std::uint64_t ticks;
        int offset_ms;
        bool fails;
        std::chrono::nanoseconds after_reset;
    };
    // The reset ticks are subtracted first, then the difference is cut to whole microseconds:
    // 2500000999 ns gives 2500000 us. Before the reset, 7999999 - 10000000 = -2000001 ns gives
    // -2000 us, which needs signed arithmetic. 5000 seconds are 5000000000 us, more than 32 bits
    // hold. A timestamp that cannot be read counts as zero distance.
    timing const cases[] = {
        {"plain", 0, 2'500'000'999, 0, false, 2'500'000us},
        {"offset", 0, 2'500'000'999, -20, false, 2'500'000us - 20ms},
        {"83 minutes", 0, 5'000'000'000'000, 0, false, std::chrono::microseconds(5'000'000'000)},
        {"before the reset", 10'000'000, 7'999'999, 0, false, -2000us},
        {"failing", 0, 123'456'789, 0, true, 0us},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be set before make_observer, which copies it into the arguments.
        reset_ticks = c.reset_ticks;
        clock_offset->store(c.offset_ms);
        make_observer(observer_element());
        deliveries.clear();
        auto frame = mono8(4, 2);
        frame.timestamp = c.ticks;
        frame.timestamp_fails = c.fails;
        scoped_capture capture;
        receive(frame);
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(info()->timestamp, reset_time + c.after_reset);
        auto const texts = capture.texts();
        // Both directions are checked: the message appears when the timestamp fails and is absent
        // otherwise.
        EXPECT_EQ(std::find(texts.begin(), texts.end(), "problems with timestamp") != texts.end(), c.fails);
    }
}

// Settings read once per process: run in a fresh one.
void host_times_and_profiling() {
    hspex_test::settings_directory const directory(
        "vimba_observer_settings_" + std::to_string(getpid()),
        {{"use_internal_timestamp_vimba", "false"}, {"enable_measurement_profiling", "true"}});
    common::settings_file::instance(directory.path.string());
    world().reset();
    sim::camera setup;
    setup.id = "C1";
    world().add_camera(setup);
    sdk().Startup();
    VmbCPP::CameraPtr camera;
    sdk().GetCameraByID("C1", camera);
    pugi::xml_document document;
    VimbaFrameObserver::VimbaFrameObserverArgs_t args;
    args.displayName = "cam1";
    std::vector<data::frame_data_map> maps;
    args.dataCallback = [&](data::frame_data_map map, unsigned int, double) { maps.push_back(std::move(map)); };
    args.deviceState = common::locked_type<VimbaDeviceState>::make_shared(observer_element().parse(document));
    VimbaFrameObserver observer(camera, args, std::make_shared<std::atomic<int>>(0));
    sim::frame frame;
    frame.width = 2;
    frame.height = 1;
    frame.bytes = {1, 2};
    // A camera clock of 1000 seconds that must not show up in the result: with
    // use_internal_timestamp_vimba off, the capture time is the host's and lies between before and
    // after.
    frame.timestamp = 1'000'000'000'000;
    auto const before = std::chrono::system_clock::now();
    observer.FrameReceived(sim::make_frame(frame));
    auto const after = std::chrono::system_clock::now();
    ASSERT_EQ(maps.size(), 1u);
    auto const captured = std::dynamic_pointer_cast<data::CamDataInfo>(maps[0].at("raw_info"))->timestamp;
    EXPECT_GE(captured, before);
    EXPECT_LE(captured, after);
    auto const profile = std::dynamic_pointer_cast<data::ProfileData>(maps[0].at("profiling"));
    ASSERT_TRUE(profile);
    std::vector<std::string> steps;
    for (auto const& step : profile->get_steps()) steps.push_back(step.first);
    // The order matters as well as the names: readout first, then entering and leaving the
    // observer, with the display name appended to each step.
    EXPECT_EQ(steps, (std::vector<std::string>{"sensorReadoutTime_cam1", "enter_VimbaFrameObserver_cam1",
                                               "leave_VimbaFrameObserver_cam1"}));
    sdk().Shutdown();
}

// Not part of the fixture, whose suite setup would already have fixed the settings of this
// process.
TEST(VimbaFrameObserverSettings, HostTimesAndProfilingFollowTheSettings) {
    HSPEX_IN_FRESH_PROCESS(host_times_and_profiling());
}

TEST_F(VimbaFrameObserverTest, WithoutProfilingThereIsNoProfilingItem) {
    receive(mono8(4, 2));
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_FALSE(deliveries[0].map.contains("profiling"));
}

TEST_F(VimbaFrameObserverTest, TheFlushSignalIsNeverAFramesCallbackId) {
    // The offset is 4294967293. Frame 0 is block 1 and gets 4294967294, the largest id still
    // delivered; frame 1 would get 4294967295, the value reserved for flushing, so it is dropped
    // under that number and its buffer requeued.
    state->get_mutable_accessor()->blockOffsets = std::numeric_limits<unsigned int>::max() - 2;
    receive(mono8(4, 2, 0));  // callback id 4294967294
    receive(mono8(4, 2, 1));  // would be 4294967295
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].id, 4294967294u);
    EXPECT_EQ(events.all_so_far(), (std::vector<std::pair<std::string, std::uint64_t>>{{"cam1", 4294967295u}}));
    EXPECT_EQ(requeues(), 2u);
}

TEST_F(VimbaFrameObserverTest, AStateHeldTooLongCostsTheFrame) {
    std::promise<void> held;
    std::promise<void> done;
    std::thread holder([&] {
        auto const access = state->get_mutable_accessor();
        held.set_value();
        // The wait is bounded so that an observer without a timeout of its own would get the state
        // after 1.5 seconds and fail the expectations, rather than hang the test.
        done.get_future().wait_for(1500ms);
    });
    // Makes sure that the other thread has the state before the frame arrives.
    held.get_future().wait();
    scoped_capture capture;
    receive(mono8(4, 2, 3));
    done.set_value();
    holder.join();
    EXPECT_TRUE(deliveries.empty());
    // The camera's number 3 is reported, since the block id cannot be advanced without the state.
    EXPECT_EQ(events.all_so_far(), (std::vector<std::pair<std::string, std::uint64_t>>{{"cam1", 3}}));
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Lock timed out.", "VIMBA: FrameObserver - internal error"}));
    EXPECT_EQ(requeues(), 1u);
}

// 41.7 is recorded as 41 and -3.9 as -3; rounding down would give -4 for the second.
TEST_F(VimbaFrameObserverTest, TemperaturesAreCutTowardZero) {
    for (auto const& [measured, recorded] : {std::pair{41.7, 41.0}, std::pair{-3.9, -3.0}}) {
        state->get_mutable_accessor()->temperature = measured;
        deliveries.clear();
        receive(mono8(4, 2));
        EXPECT_EQ(info()->temperature, recorded);
    }
}

TEST_F(VimbaFrameObserverTest, AThrowingCallbackCostsTheFrameButNotTheBuffer) {
    during_callback = [] { throw std::runtime_error("callback failed"); };
    scoped_capture capture;
    receive(mono8(4, 2, 4));
    // The frame had already been counted when the callback threw, so it is reported as 5 and not
    // as the camera's 4.
    EXPECT_EQ(events.all_so_far(), (std::vector<std::pair<std::string, std::uint64_t>>{{"cam1", 5}}));
    EXPECT_EQ(capture.texts().back(), "VIMBA: FrameObserver - internal error");
    EXPECT_EQ(requeues(), 1u);

    // An incomplete frame whose callback fails is reported by the handler and dropped as -1.
    auto frame = mono8(4, 2, 8);
    frame.status = VmbCPP::VmbFrameStatusIncomplete;
    receive(frame);
    // all_so_far emptied the list above, so just the two events of the incomplete frame are left:
    // 8 from the report, then -1 as an unsigned 64-bit number from the handler.
    EXPECT_EQ(events.all_so_far(), (std::vector<std::pair<std::string, std::uint64_t>>{
                                       {"cam1", 8}, {"cam1", std::numeric_limits<std::uint64_t>::max()}}));
    EXPECT_EQ(requeues(), 2u);
}

// The data callback and the event callbacks run without any lock of the observer or the state: both may call
// back into the library, here by taking the device state and raising events.
TEST_F(VimbaFrameObserverTest, CallbacksMayCallBackIntoTheLibrary) {
    std::uint64_t seen_block = 0;
    // Taking the state here would run into the lock timeout if the observer still held it while
    // calling. Frame 1 has been counted by then, so the block id read is 2.
    during_callback = [&] { seen_block = state->get_mutable_accessor()->blockID; };
    std::promise<std::uint64_t> from_event;
    auto const id = get_event_queue().register_external_callback<common::dropped_frame_event>(
        [&, first = true](unsigned long, std::shared_ptr<common::dropped_frame_event> event) mutable {
            // The marker and other names are ignored, and a promise can be fulfilled just once,
            // hence the flag.
            if (event->name != "cam1" || !first) return;
            first = false;
            from_event.set_value(state->get_mutable_accessor()->blockID);
        });
    receive(mono8(4, 2, 1));
    EXPECT_EQ(seen_block, 2u);
    auto unsupported = mono8(4, 2, 6);
    unsupported.pixel_format = VmbCPP::VmbPixelFormatBayerGR8;
    receive(unsupported);
    auto result = from_event.get_future();
    // The event may be handled on another thread, so the test waits for the value, with a limit in
    // case it never comes.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), 7u);
    get_event_queue().unregister_external_callback(id);
}

}  // namespace
}  // namespace vexlar::mods::vimba
