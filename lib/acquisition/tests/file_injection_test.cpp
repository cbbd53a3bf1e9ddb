/*
 * Injects image files into an acquisition context and checks the measurement that results. Each
 * case writes its images to a folder named after the process, passes inject a frame id and a map
 * from item name to path, and then looks at three things: the return value, the session's sequence
 * number and the measurement queue. The queue is read without waiting, so a delivered measurement
 * must already be there when inject returns. The last case works on the implementation object
 * directly, because it has to set the stop flag.
 */
#include "acquisition_test_devices.hpp"
#include "live_acquisition_context_impl.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using test::device;
using test::eventually;
using files_t = std::map<std::string, std::filesystem::path>;

// A context in the Software mode over two test devices, and a directory for the files to inject.
class FileInjection : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder);
        // The context becomes ready some time after its construction. A fatal failure here keeps
        // the test body from running against a context that is not ready.
        ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::filesystem::path image(std::string const& name, cv::Mat const& pixels) const {
        auto const path = folder / name;
        EXPECT_TRUE(cv::imwrite(path.string(), pixels));
        return path;
    }
    std::uint32_t sequence() { return context.get_session_info().sequence_no; }
    // Takes the measurement out of the queue, so a second call gives the next one, or null when
    // nothing is left.
    AcquisitionContext::measurement_ptr queued() {
        auto taken = context.get_next_measurement(0ms);
        return taken ? *taken : nullptr;
    }

    // The process id keeps test processes that run side by side out of each other's files.
    std::filesystem::path const folder =
        std::filesystem::temp_directory_path() / ("hspex_injection_" + std::to_string(::getpid()));
    AcquisitionContext context{test::calibration_with(
        device("AcqCam", "cam", R"(primary="yes" link="required")") + device("AcqSensor", "sensor"),
        R"(<start mode="Software"/>)")};
};

TEST_F(FileInjection, ReadsA16BitGreyImageIntoAMeasurement) {
    cv::Mat pixels(480, 640, CV_16UC1);
    // The upper bound is exclusive, so the values run from 0 to 65534. They need more than 8 bits,
    // so a reduction to 8 bits would show in the comparison below.
    cv::randu(pixels, 0, 65535);
    auto const path = image("grey.png", pixels);
    hspex_test::scoped_capture capture;
    EXPECT_EQ(context.inject(1, {{"cam", path}}), 1);
    auto const texts = capture.texts();
    EXPECT_EQ(std::ranges::count(texts, "# 1 as 'cam' load '" + path.string() + "'"), 1);
    EXPECT_EQ(std::ranges::count(texts, "injecting data tuple index nr 1"), 1);
    EXPECT_EQ(std::ranges::count(texts, "spontaneous measurement id: 1"), 1);
    auto const measurement = queued();
    ASSERT_TRUE(measurement);
    EXPECT_EQ(measurement->getFrameID(), 1u);
    EXPECT_EQ(measurement->get_integrationTime(), 1.0);
    EXPECT_EQ(measurement->get_numAvg(), 0u);
    // The name joins the prefix, the session in three digits and the sequence number in four. The
    // number is advanced before it is used, so the first measurement carries 1.
    EXPECT_EQ(measurement->getName(), "Auto_000_0001");
    auto const& items = measurement->getData();
    ASSERT_EQ(items.count("cam"), 1u);
    EXPECT_EQ(items.count("settings_rec"), 1u);
    EXPECT_EQ(items.count("profiling"), 0u);
    // The cast gives null for another element type, so it also proves that the 16 bits per pixel
    // were kept.
    auto const array = std::dynamic_pointer_cast<data::GenericData<std::uint16_t const> const>(items.at("cam").front());
    ASSERT_TRUE(array);
    EXPECT_EQ(array->getRows(), 480u);
    EXPECT_EQ(array->getColumns(), 640u);
    EXPECT_EQ(array->getChannels(), 1u);
    // NORM_INF is the largest difference of a single pixel, so 0 means that the images are
    // identical. PNG is lossless, which makes this exact check possible.
    EXPECT_EQ(cv::norm(array->to_mat_const(), pixels, cv::NORM_INF), 0.0);
}

TEST_F(FileInjection, TurnsAColourImageIntoOneGreyChannel) {
    // OpenCV orders the channels blue, green, red. The grey value is about 0.114 * 10 + 0.587 *
    // 120 + 0.299 * 240 = 143.
    cv::Mat colour(4, 6, CV_8UC3, cv::Scalar(10, 120, 240));
    auto const path = image("colour.png", colour);
    ASSERT_EQ(context.inject(7, {{"rgb", path}}), 1);
    auto const measurement = queued();
    ASSERT_TRUE(measurement);
    EXPECT_EQ(measurement->getFrameID(), 7u);
    auto const array = std::dynamic_pointer_cast<data::GenericData<std::uint8_t const> const>(
        measurement->getData().at("rgb").front());
    ASSERT_TRUE(array);
    EXPECT_EQ(array->getChannels(), 1u);
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    // One grey level of tolerance allows for different rounding in the two conversions.
    EXPECT_LE(cv::norm(array->to_mat_const(), grey, cv::NORM_INF), 1.0);
}

TEST_F(FileInjection, KeepsTheReadableItemsWhenAFileIsMissing) {
    auto const path = image("b.png", cv::Mat(2, 3, CV_16UC1, cv::Scalar(9)));
    hspex_test::scoped_capture capture;
    // A missing file costs only its own item: the injection still counts as delivered, and "a"
    // gets no entry at all rather than an empty one.
    ASSERT_EQ(context.inject(1, {{"a", folder / "missing.png"}, {"b", path}}), 1);
    EXPECT_EQ(std::ranges::count(capture.texts(), "file does not exist"), 1);
    auto const measurement = queued();
    ASSERT_TRUE(measurement);
    EXPECT_EQ(measurement->getData().count("a"), 0u);
    ASSERT_EQ(measurement->getData().count("b"), 1u);
    EXPECT_TRUE(measurement->getData().at("b").front());
    EXPECT_EQ(measurement->getData().count("settings_rec"), 1u);
}

TEST_F(FileInjection, DeliversNothingWithoutAnImage) {
    std::ofstream(folder / "notes.txt") << "no image here";
    cv::Mat deep(2, 2, CV_16UC1, cv::Scalar(1));
    auto const readable = image("deep.png", deep);
    struct row {
        files_t files;
        std::string error;  // empty: false without an error
    };
    // No files, or only a missing one, give 0 without an error. A path that exists but holds no
    // image throws instead, be it a text file or a directory, and then even the readable "b"
    // beside it is not delivered.
    for (auto const& [files, error] : std::vector<row>{
             {{}, ""},
             {{{"a", folder / "missing.png"}}, ""},
             {{{"a", folder / "notes.txt"}, {"b", readable}}, "Data to be casted is empty."},
             {{{"a", folder}}, "Data to be casted is empty."},
         }) {
        hspex_test::scoped_capture capture;
        if (error.empty())
            EXPECT_EQ(context.inject(1, files), 0) << files.size();
        else
            EXPECT_EQ(test::message_of<common::exception_cast_error>([&, &files = files] { context.inject(1, files); }),
                      error);  // a named capture: clang 14 cannot capture structured bindings
        // The rows share one context, so a number used up by an earlier row would show here as
        // well.
        EXPECT_EQ(sequence(), 0u) << error;
        EXPECT_EQ(context.get_measurement_queue_used(), 0u) << error;
        EXPECT_EQ(std::ranges::count(capture.texts(), "injecting data tuple index nr 1"), 0) << error;
    }
}

TEST_F(FileInjection, NumbersLikeTheCoordinatorAndLeavesAGapWhenNotDelivered) {
    auto const path = image("one.png", cv::Mat(2, 2, CV_8UC1, cv::Scalar(3)));
    // 2147483614 is the last number of a session: the next measurement opens session 5 at sequence
    // number 0.
    context.set_session_info({"Auto", 4, 2147483614});
    ASSERT_EQ(context.inject(1, {{"x", path}}), 1);
    EXPECT_EQ(queued()->getName(), "Auto_005_0000");
    // With a limit of 0 the queue refuses the next measurement. That one still uses up number 1,
    // which leaves the gap.
    context.set_measurement_queue_size(0);
    hspex_test::scoped_capture capture;
    EXPECT_EQ(context.inject(1, {{"x", path}}), 0);
    EXPECT_EQ(std::ranges::count(capture.texts(), "image queue full"), 1);
    auto const after = context.get_session_info();
    EXPECT_EQ(after.session_no, 5u);
    EXPECT_EQ(after.sequence_no, 1u);
}

TEST_F(FileInjection, AnswersTheCaptureThatWaits) {
    auto const path = image("one.png", cv::Mat(2, 2, CV_8UC1, cv::Scalar(3)));
    auto const captured = context.capture(false);
    // Proves that the capture is still pending, so that it is the injection that completes it.
    EXPECT_EQ(captured.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(context.inject(1, {{"x", path}}), 1);
    ASSERT_EQ(captured.wait_for(10s), std::future_status::ready);
    auto const measurement = captured.get();
    EXPECT_EQ(measurement->getFrameID(), 1u);
    EXPECT_EQ(measurement->getName(), "Auto_001_0001");
    // The waiting capture received the measurement in place of the queue.
    EXPECT_EQ(context.get_measurement_queue_used(), 0u);
}

TEST(FileInjectionStopping, AdvancesTheSequenceButDeliversNothing) {
    auto const folder = std::filesystem::temp_directory_path() / ("hspex_injection_stop_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto const path = folder / "one.png";
    ASSERT_TRUE(cv::imwrite(path.string(), cv::Mat(2, 2, CV_8UC1, cv::Scalar(3))));
    AcquisitionContext::pimpl context(test::calibration_with(device("AcqCam", "cam", R"(primary="yes")")), false);
    // With the stop flag set, the injection still takes sequence number 1, but it reports false
    // and queues nothing.
    context.stop = true;
    EXPECT_FALSE(context.inject(1, {{"x", path}}));
    EXPECT_EQ(context.credentials->get_accessor()->sequence_no, 1u);
    EXPECT_EQ(context.measurement_queue.size(), 0u);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vexlar::acquisition
