/*
 * Checks the helpers that turn a measurement's entries, matrices, scalars and points into typed
 * arrays, and the exposure figures that getMetrics works out from regions of an image. The
 * conversion cases take a ready-made measurement or build a matrix on the spot, then compare
 * sizes, element types and buffer addresses. The exposure cases use flat images, so that the
 * expected means and sample counts can be worked out by hand.
 */
#include "measurement_samples.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/MeasurementTools.h"

#include <cmath>

namespace vexlar::data {
namespace {

using namespace samples;

TEST(measurement_tools, arrays_and_matrices_of_a_measurement) {
    // A null measurement and entries that yield no array give nullptr, not an exception, so
    // callers have to test the result.
    EXPECT_EQ(genericdata_from_measurement(nullptr, "raw"), nullptr);
    auto const measurement = full();
    EXPECT_EQ(genericdata_from_measurement(measurement.get(), "settings_rec"), nullptr);
    EXPECT_EQ(genericdata_from_measurement(measurement.get(), "empty_list"), nullptr);
    auto const array = genericdata_from_measurement(measurement.get(), "raw_u16");
    ASSERT_NE(array, nullptr);
    // The result is the first item of the entry's list itself, shared with the measurement.
    EXPECT_EQ(array, measurement->getData().at("raw_u16").front());
    auto const matrix = mat_from_measurement(measurement.get(), "raw_u16");
    ASSERT_TRUE(matrix);
    EXPECT_EQ(matrix->data, array->get_const_anonymous());  // a header, no copy
    EXPECT_EQ(matrix->type(), CV_16UC3);
    EXPECT_FALSE(mat_from_measurement(measurement.get(), "GPS_data"));
}

TEST(measurement_tools, arrays_from_matrices) {
    cv::Mat_<uint16_t> matrix(3, 4);
    for (int i = 0; i < 12; ++i) matrix(i / 4, i % 4) = static_cast<uint16_t>(i * 7);
    auto const array = std::dynamic_pointer_cast<GenericData<uint16_t>>(genericdata_from_mat(matrix));
    ASSERT_NE(array, nullptr);
    // size() points at columns, rows and channels in that order, so 3 rows of 4 read as 4, 3, 1.
    // Row 1, column 1 holds 5 * 7 = 35, and a transposed copy would fail the comparison below.
    EXPECT_EQ(std::vector<uint64_t>(array->size(), array->size() + 3), (std::vector<uint64_t>{4, 3, 1}));
    EXPECT_TRUE(std::equal(matrix.begin(), matrix.end(), array->get_data()));

    auto const colour = genericdata_from_mat(cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
    // The element type is that of one channel; the channel count is kept apart from it.
    EXPECT_NE(std::dynamic_pointer_cast<GenericData<uint8_t>>(colour), nullptr);
    EXPECT_EQ(colour->getChannels(), 3u);

    // A view into a larger matrix is copied row by row.
    cv::Mat_<float> big(4, 4, 0.0f);
    big(1, 1) = 5.0f;
    auto const view = std::dynamic_pointer_cast<GenericData<float>>(genericdata_from_mat(big(cv::Rect(1, 1, 2, 2))));
    // The view starts at (1, 1) of the larger matrix, so its (0, 0) is the 5 and its (1, 1) is the
    // 0 at big(2, 2).
    EXPECT_EQ(view->at(0, 0, 0), 5.0f);
    EXPECT_EQ(view->at(1, 1, 0), 0.0f);

    // A single float channel is accepted above, but three are refused.
    for (auto const& [bad, message] : std::vector<std::pair<cv::Mat, std::string>>{
             {cv::Mat(2, 2, CV_32FC3), "Unsuppoted bit depth."}, {cv::Mat(), "Data to be casted is empty."}}) {
        try {
            genericdata_from_mat(bad);
            ADD_FAILURE() << message;
        } catch (common::exception_cast_error const& error) {
            EXPECT_EQ(get_msgid(error.message), message);
        }
    }
}

TEST(measurement_tools, small_float_arrays_stay_in_the_buffer) {
    auto const scalar = genericdata_from_scalar(2.5f);
    EXPECT_TRUE(scalar->get_forceNoFragment());
    EXPECT_EQ(scalar->at(0, 0, 0), 2.5f);
    auto const point = genericdata_from_point({1.0f, 2.0f});
    EXPECT_EQ(point->getColumns(), 2u);
    auto const list = genericdata_from_point_list({{1, 2}, {3, 4}, {5, 6}});
    EXPECT_EQ(std::vector<uint64_t>(list->size(), list->size() + 3), (std::vector<uint64_t>{3, 2, 1}));
    // The buffer holds the points one after another, so point k starts at float 2k: the third
    // point, {5, 6}, sits at 4 and 5.
    EXPECT_EQ(std::vector<float>(list->get_data(), list->get_data() + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(list->get_forceNoFragment());
}

TEST(measurement_tools, clearing_gpu_copies_keeps_host_contents) {
    auto const measurement = full();
    clearCUDAMemory(nullptr);
    clearCUDAMemory(measurement);
    auto const array =
        std::dynamic_pointer_cast<GenericData<uint8_t const> const>(measurement->getData().at("raw_u8").front());
    EXPECT_EQ(array->at(0, 1, 0), 4);
}

TEST(exposure_metric, samples_every_step_th_pixel_of_a_region) {
    cv::Mat const image(10, 10, CV_8UC1, cv::Scalar(100));
    auto const metric = getMetrics(image, 1500, 10, {cv::Rect(0, 0, 10, 10)}, false);
    // 8-bit pixels are scaled by 16 before they meet the threshold: 100 becomes 1600, which is
    // above 1500. Sampling starts at index 6 and takes every 10th of the 100 pixels, 6 to 96,
    // which makes 10 samples.
    EXPECT_EQ(metric.brightest_mean, 1600.0);
    EXPECT_EQ(metric.samples_over, 10u);
    EXPECT_EQ(metric.fraction_over, 1.0);

    auto const binned = getMetrics(image, 1500, 10, {cv::Rect(0, 0, 10, 10)}, true);  // 5 x 5 image pixels
    EXPECT_EQ(binned.samples_over, 2u);                                               // indices 6 and 16 of 25
}

TEST(exposure_metric, the_first_of_equal_regions_is_the_brightest) {
    cv::Mat image(20, 10, CV_16UC1, cv::Scalar(0));
    image(cv::Rect(0, 0, 10, 10)).setTo(200);
    image(cv::Rect(0, 10, 10, 10)).setTo(200);
    auto const metric = getMetrics(image, 100, 7, {cv::Rect(0, 0, 10, 10), cv::Rect(0, 10, 10, 10)}, false);
    // 16-bit pixels are not scaled, so 200 stays 200.
    EXPECT_EQ(metric.brightest_mean, 200.0);
    EXPECT_EQ(metric.fraction_over, 1.0);
}

TEST(exposure_metric, regions_without_samples_give_nan) {
    cv::Mat const image(10, 10, CV_32FC1, cv::Scalar(1));
    auto const none = getMetrics(image, 0, 10, {cv::Rect(0, 0, 2, 3)}, false);  // 6 pixels, first index 6
    EXPECT_TRUE(std::isnan(none.brightest_mean));
    EXPECT_TRUE(std::isnan(none.fraction_over));
    EXPECT_EQ(none.samples_over, 0u);
    EXPECT_TRUE(std::isnan(getMetrics(image, 0, 10, {}, false).brightest_mean));
    // With samples to read, the float pixel type is refused; the calls above find none and answer
    // NaN instead.
    EXPECT_THROW(getMetrics(image, 0, 10, {cv::Rect(0, 0, 10, 10)}, false), common::exception_implementation_error);
}

TEST(exposure_metric, hostile_regions_and_steps_are_handled) {
    cv::Mat const image(10, 10, CV_8UC1, cv::Scalar(10));
    EXPECT_THROW(getMetrics(image, 0, 0, {cv::Rect(0, 0, 10, 10)}, false), common::exception_invalid_argument);
    EXPECT_THROW(getMetrics(image, 0, 1, {cv::Rect(0, 0, 1, 100)}, true), common::exception_invalid_argument);
    // Regions reaching outside the image only sample what lies inside.
    auto const clipped = getMetrics(image, 0, 1, {cv::Rect(-50, 5, 100, 100)}, false);
    // The part inside the image is columns 0 to 9 of rows 5 to 9, at most 50 samples, and 10 * 16
    // = 160.
    EXPECT_EQ(clipped.brightest_mean, 160.0);
    EXPECT_GT(clipped.samples_over, 0u);
    EXPECT_LE(clipped.samples_over, 50u);
    // A region of a larger image read through a view: rows are not contiguous.
    cv::Mat big(20, 20, CV_16UC1, cv::Scalar(0));
    big(cv::Rect(5, 5, 10, 10)).setTo(300);
    auto const view = getMetrics(big(cv::Rect(5, 5, 10, 10)), 299, 1, {cv::Rect(0, 0, 10, 10)}, false);
    // The pixels around the view are 0, so a read that ignored the row stride would pull the mean
    // below 300.
    EXPECT_EQ(view.brightest_mean, 300.0);
    EXPECT_EQ(view.fraction_over, 1.0);
}

}  // namespace
}  // namespace vexlar::data
