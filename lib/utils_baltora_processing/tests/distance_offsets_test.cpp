/*
 * Tests how the pixel offsets between camera channels are predicted from an object distance,
 * corrected when given, and measured from a frame. A small fixture calls the implementation's
 * steps directly. A textured one renders a scene displaced by the model's own offsets, so a
 * measurement must find the distance the scene was built with. Refusals are compared by their
 * exact text. Forced settings reach beyond one calibration object, so tests that need them run in
 * a fresh process and set them before the object is built.
 */
#include "vexlar/baltora_processing/calibration.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"

#include "calibration_models.hpp"
#include "calibration_pimpl.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "message_of.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vexlar::baltora_processing {
namespace {

using namespace testing;
using points = std::vector<cv::Point_<float>>;

// B4's model offsets at 500 mm: channels one grid step right of, below and diagonal to channel 0.
points const model_500{{0, 0}, {-2, 0}, {0, -2}, {-2, -2}};

// ASSERT_EQ leaves this helper, not the calling test; it keeps the loop from indexing past the end
// of a shorter actual list. The trace names the channel that fails.
void expect_points(points const& actual, points const& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("channel " + std::to_string(i));
        EXPECT_NEAR(actual[i].x, expected[i].x, 1e-4);
        EXPECT_NEAR(actual[i].y, expected[i].y, 1e-4);
    }
}

// The implementation object of B4 alone, without its look-up table.
struct b4_parts {
    // With no_offsets set, the camera has no spectral offsets and rectification hands its input
    // back unchanged.
    explicit b4_parts(bool no_offsets = false)
        : source(gen::b4()),
          impl(source.lens, source.homo, source.disp, wavelengths({500, 525, 550, 650}), factory_offsets(), nullptr,
               no_offsets) {}
    // Must stay declared before impl: members are initialised in declaration order, and impl is
    // constructed from the parts of source.
    models source;
    calibration::pimpl impl;
};

TEST(distance_offsets, the_model_of_b4_at_several_distances) {
    auto const b4 = b4_calibration();
    struct row {
        double distance;
        points expected;
        int uncovered;  // info pixels of 64
    };
    // The expected values fit an offset of 2 − 2000 / distance pixels per grid step: 2 − 4 = −2 at
    // 500 mm, 2 − 2 = 0 at 1000 mm and 2 − 1 = 1 at 2000 mm. The sign therefore changes at 1000
    // mm.
    for (row const& r : {row{1000, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0}, row{500, model_500, 24},
                         row{2000, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, -1}}) {
        SCOPED_TRACE(r.distance);
        baltora_common::offsets const made = b4->generateOffsets(r.distance, 0, 1.0);
        expect_points(made.get_cube_offsets().value(), r.expected);
        EXPECT_EQ(made.get_distance(), r.distance);
        EXPECT_FALSE(made.is_factory());
        EXPECT_EQ(made.get_zoom(), 1.0);
        EXPECT_FALSE(made.get_pan_offset());
        ASSERT_TRUE(made.get_info());
        cv::Mat const& info = *made.get_info();
        ASSERT_EQ(info.size(), cv::Size(8, 6));
        // A negative count skips this check, as in the 2000 mm row. The 24 at 500 mm are two
        // columns of 6 pixels plus two rows of 8, less the 4 pixels they share.
        if (r.uncovered >= 0) {
            EXPECT_EQ(cv::countNonZero(info), r.uncovered);
        }
        if (r.distance == 500) {
            // Channels shifted left and up leave the right two columns and the bottom two rows uncovered.
            for (int y = 0; y < 6; ++y) {
                for (int x = 0; x < 8; ++x) {
                    EXPECT_EQ(info.at<std::uint16_t>(y, x), (x >= 6 || y >= 4) ? 64 : 0) << x << "," << y;
                }
            }
        }
    }
}

TEST(distance_offsets, generation_refuses_pan_cameras_and_distances_that_are_not_finite_and_positive) {
    b4_with_pan const pan;
    // The plain camera accepts 1000 mm in the test above, so this refusal comes from the pan
    // sensor and not from the distance.
    EXPECT_EQ(message_of([&] { pan.made.generateOffsets(1000, 0, 1.0); }),
              "Offsets generation for pan-sensor not supported.");
    auto const b4 = b4_calibration();
    // NaN compares false with every number, so a check for distance <= 0 alone would let it
    // through, as it would infinity.
    for (double const distance :
         {0.0, -5.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(distance);
        EXPECT_EQ(message_of([&] { b4->generateOffsets(distance, 0, 1.0); }),
                  "The object distance must be finite and positive.");
    }
}

TEST(distance_offsets, the_model_keeps_the_principal_channel_and_checks_its_index) {
    // Choosing another principal subtracts its offset from each channel. With model_500, channel 0
    // becomes (0, 0) − (−2, −2) = (2, 2), and channel 3 itself becomes zero.
    b4_parts const b4;
    // Principal channel 3 at the bottom right: the others lie left of or above it.
    expect_points(b4.impl.calcFromDistance(500, 3), {{2, 2}, {0, 2}, {2, 0}, {0, 0}});
    expect_points(b4.impl.calcFromDistance(1000, 3), {{0, 0}, {0, 0}, {0, 0}, {0, 0}});
    // Four channels have the indices 0 to 3, so 4 is the first one refused.
    EXPECT_THROW(b4.impl.calcFromDistance(500, 4), std::out_of_range);
}

TEST(distance_offsets, non_numeric_offsets_leave_no_pixel_covered) {
    b4_parts const b4;
    // One list has a NaN in a single coordinate, which is enough to void the whole layer. The
    // other is the model at distance 0, which calcFromDistance computes although generateOffsets
    // refuses that distance.
    for (points const& given : {points{{0, 0}, {std::nanf(""), 0}, {0, 0}, {0, 0}}, b4.impl.calcFromDistance(0, 0)}) {
        hspex_test::scoped_capture capture;
        baltora_common::offsets made = channel_offsets(given);
        b4.impl.add_offsets_info(made);
        EXPECT_TRUE(capture.logged("Offsets contain non-numeric values."));
        ASSERT_TRUE(made.get_info());
        EXPECT_EQ(made.get_info()->size(), cv::Size(8, 6));
        // The comparison yields a mask that is non-zero where a pixel differs from 64, so a count
        // of 0 means that the whole layer is 64.
        EXPECT_EQ(cv::countNonZero(*made.get_info() != 64), 0);
    }
}

TEST(distance_offsets, rectification_returns_the_model_of_the_estimated_distance) {
    b4_parts const b4;
    hspex_test::scoped_capture capture;
    // The distance handed in is −1, so the 500 mm expected below must come from the displacements:
    // 2 − 2000 / d = −2 gives d = 500.
    baltora_common::offsets const rectified =
        b4.impl.rectifyOffsets(baltora_common::offsets(model_500, cv::Point_<float>(1, 2), 1.5, true, 0.9, -1), 0);
    expect_points(rectified.get_cube_offsets().value(), model_500);
    EXPECT_NEAR(rectified.get_distance(), 500.0, 1e-3);
    EXPECT_TRUE(capture.logged("Estimated distance: 500.00 mm."));
    // The other fields pass through; info layers do not.
    EXPECT_EQ(rectified.get_pan_offset(), cv::Point_<float>(1, 2));
    EXPECT_EQ(rectified.get_zoom(), 1.5);
    EXPECT_TRUE(rectified.is_factory());
    EXPECT_EQ(rectified.get_pan_dist_zoom(), 0.9);
    EXPECT_FALSE(rectified.get_info());

    baltora_common::offsets without;
    // Offsets without a channel list are refused by the optional itself, in both steps, and not
    // with a message of their own.
    EXPECT_THROW(b4.impl.rectifyOffsets(without, 0), std::bad_optional_access);
    EXPECT_THROW(b4.impl.add_offsets_info(without), std::bad_optional_access);
}

TEST(distance_offsets, without_spectral_offsets_rectification_changes_nothing) {
    b4_parts const b4(true);
    // For a positive distance the model stays below 2 pixels per grid step, so 3 and 5 cannot come
    // from it and a replacement by model offsets would show.
    baltora_common::offsets given = channel_offsets({{0, 0}, {3, 1}, {0, 0}, {5, 5}});
    given.add_info(cv::Mat(6, 8, CV_16UC1, cv::Scalar(7)));
    baltora_common::offsets const rectified = b4.impl.rectifyOffsets(given, 0);
    expect_points(rectified.get_cube_offsets().value(), given.get_cube_offsets().value());
    EXPECT_EQ(rectified.get_distance(), -1.0);
    ASSERT_TRUE(rectified.get_info());
    // The same data pointer means that the result shares the pixel buffer of the given layer. With
    // spectral offsets the layer is dropped instead, as the previous test shows.
    EXPECT_EQ(rectified.get_info()->data, given.get_info()->data);
}

// In a fresh process: the percentile bounds as set, and the warning expected (empty: the distance expected).
void expect_rectification_with_bounds(char const* lower, char const* upper, std::string const& warning,
                                      double distance) {
    // Both bounds are forced before b4_parts is built, so they hold whether they are read at
    // construction or at the call.
    common::settings_file const& settings = common::settings_file::instance("");
    settings.force_property("OstrelCalibDistOffsetsIntrinsicDistancePercentileLowerBound", lower);
    settings.force_property("OstrelCalibDistOffsetsIntrinsicDistancePercentileUpperBound", upper);
    b4_parts const b4;
    hspex_test::scoped_capture capture;
    // Near the 500 mm model; channel 3's y gives the largest of the estimates 500, 500, 500, 666.67.
    points const measured{{0, 0}, {-2, 0}, {0, -2}, {-2, -1}};
    baltora_common::offsets const rectified = b4.impl.rectifyOffsets(channel_offsets(measured), 0);
    // An empty range gives a warning and no distance: the distance stays −1 and the offsets come
    // back as measured. The measured list already has zero x in the principal's column and zero y
    // in its row, so zeroing those would not alter it.
    if (!warning.empty()) {
        EXPECT_TRUE(capture.logged(warning));
        EXPECT_EQ(rectified.get_distance(), -1.0);
        expect_points(rectified.get_cube_offsets().value(), measured);
    } else {
        EXPECT_NEAR(rectified.get_distance(), distance, 1e-3);
    }
}

TEST(distance_offsets, rectification_holds_the_percentile_bounds) {
    struct row {
        char const* lower;
        char const* upper;
        char const* warning;
        double distance;
    };
    // Leaving out the lowest quarter of the four estimates drops one 500: (500 + 500 + 666.67) / 3
    // = 555.56. With all four the mean is (1500 + 666.67) / 4 = 541.67.
    double const upper_three = (1000.0 + 2000.0 / 3.0) / 3.0;
    double const all_four = (1500.0 + 2000.0 / 3.0) / 4.0;
    // Bounds are limited to the range 0 to 1, and the lower one to the upper one: −1 acts as 0,
    // 1.5 as 1, and 0.8 with 0.3 is reported as 0.3 twice. Equal bounds select no estimate.
    for (row const& r : {row{"0.5", "0.5", "Calculate Distance - range is empty (0.500000 - 0.500000).", 0},
                         row{"0.8", "0.3", "Calculate Distance - range is empty (0.300000 - 0.300000).", 0},
                         row{"0.25", "1.5", "", upper_three}, row{"-1", "1.5", "", all_four}}) {
        SCOPED_TRACE(std::string(r.lower) + " " + r.upper);
        // The forced bounds end with the process, so the next row and the other tests do not see
        // them.
        HSPEX_IN_FRESH_PROCESS(expect_rectification_with_bounds(r.lower, r.upper, r.warning, r.distance));
    }
}

// In a fresh process: the settings as given, then the rectification of `measured` at principal 0.
void expect_rectification_with_settings(std::vector<std::pair<std::string, std::string>> const& given,
                                        points const& measured, points const& expected) {
    for (auto const& [key, value] : given) common::settings_file::instance("").force_property(key, value);
    b4_parts const b4;
    baltora_common::offsets const rectified = b4.impl.rectifyOffsets(channel_offsets(measured), 0);
    ASSERT_TRUE(rectified.get_cube_offsets());
    points const& actual = *rectified.get_cube_offsets();
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i].x, expected[i].x, 1e-3) << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, 1e-3) << i;
    }
}

TEST(distance_offsets, rectification_zeroes_averages_and_turns_as_set) {
    struct row {
        std::vector<std::pair<std::string, std::string>> settings;
        points measured, expected;
    };
    // Without this setting the measured offsets would be replaced by the model of the estimated
    // distance, and the steps tested here would not be visible.
    std::pair<std::string, std::string> const keep{"OstrelCalibDistOffsetsFromIntrinsicDistance", "false"};
    // In the averaging row, x of the right column is (−2 − 3) / 2 = −2.5 and y of the lower row
    // (−2 − 1) / 2 = −1.5. Channel 1's y ends at 0 and not at the mean 0.25, because it lies in
    // the principal's row. In the last row zeroing is off, so (1, 1) survives at the principal.
    for (row const& r : {// Channels in the principal's column lose x, in its row y.
                         row{{keep}, {{1, 1}, {-2, 0.5f}, {0.5f, -2}, {-2, -1}}, {{0, 0}, {-2, 0}, {0, -2}, {-2, -1}}},
                         // x averaged down each grid column, y along each grid row.
                         row{{keep, {"OstrelCalibDistAvgCellOffsets", "true"}},
                             {{0, 0}, {-2, 0.5f}, {0, -2}, {-3, -1}},
                             {{0, 0}, {-2.5f, 0}, {0, -1.5f}, {-2.5f, -1.5f}}},
                         // Turned into the grid and back: unchanged when nothing is replaced.
                         row{{keep, {"OstrelCalibDistSetZeroOffset", "false"}, {"OstrelCalibDistCorrAngle", "30"}},
                             {{1, 1}, {-2, 0.5f}, {0.5f, -2}, {-2, -1}},
                             {{1, 1}, {-2, 0.5f}, {0.5f, -2}, {-2, -1}}}}) {
        HSPEX_IN_FRESH_PROCESS(expect_rectification_with_settings(r.settings, r.measured, r.expected));
    }
}

TEST(distance_offsets, channels_are_split_into_one_chunk_per_thread) {
    using chunks = std::vector<std::pair<std::size_t, std::size_t>>;
    // Both ends of a chunk are inclusive, and the last chunk takes what remains. There can be
    // fewer chunks than threads: four threads get blocks of 4, 4 and 2 channels.
    EXPECT_EQ(distance_chunks(10, 4), (chunks{{0, 3}, {4, 7}, {8, 9}}));
    EXPECT_EQ(distance_chunks(10, 16), (chunks{{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}}));
    // An unknown thread count counts as one thread.
    EXPECT_EQ(distance_chunks(10, 0), (chunks{{0, 9}}));
    // A single channel gives one chunk whose first and last index are the same.
    EXPECT_EQ(distance_chunks(1, 0), (chunks{{0, 0}}));
}

// B4 enlarged to 64 × 48 channels, each showing one textured scene displaced by minus its model offset at
// `distance`.
struct textured_b4 {
    // The model is taken from a separate calibration that always has spectral offsets. The frame
    // is thus displaced even when the calibration under test is built without them, and a skipped
    // measurement can be told from a scene without displacement.
    explicit textured_b4(double distance, bool no_offsets = false) : source(gen::b4_enlarged()) {
        calibration const plain(source.lens, source.homo, source.disp, wavelengths({500, 525, 550, 650}),
                                factory_offsets(), nullptr, false);
        model = plain.generateOffsets(distance, 0, 1.0).get_cube_offsets().value();
        made = std::make_unique<calibration>(source.lens, source.homo, source.disp, wavelengths({500, 525, 550, 650}),
                                             factory_offsets(), nullptr, no_offsets);
        frame = gen::displaced_scene(source.geometry, model);
    }

    models source;
    points model;
    std::unique_ptr<calibration> made;
    cv::Mat frame;
};

TEST(distance_offsets, measures_the_distance_of_a_displaced_scene) {
    textured_b4 const b4(500);
    hspex_test::scoped_capture capture;
    baltora_common::offsets const found = b4.made->calculateOffsets(b4.frame, 0, {1.0, 1.0}, 1.0, std::nullopt);
    // The distance may be off by 5 mm, while expect_points holds the offsets to 1e-4 pixels.
    EXPECT_NEAR(found.get_distance(), 500.0, 5.0);
    expect_points(found.get_cube_offsets().value(), b4.model);
    EXPECT_FALSE(found.is_factory());
    EXPECT_FALSE(found.get_pan_offset());
    EXPECT_TRUE(found.get_info());
    EXPECT_TRUE(capture.logged("Distance offsets:"));
    EXPECT_TRUE(capture.logged("Calculating distance offsets: 0.00%"));
    EXPECT_TRUE(capture.logged("Distance calculation finished."));
}

TEST(distance_offsets, without_spectral_offsets_nothing_is_measured) {
    textured_b4 const b4(500, true);
    baltora_common::offsets const found = b4.made->calculateOffsets(b4.frame, 0, {1.0, 1.0}, 1.0, std::nullopt);
    // The frame was displaced for 500 mm, so zero offsets, a distance of −1 and an info layer
    // without flags show that the measurement was skipped.
    expect_points(found.get_cube_offsets().value(), {{0, 0}, {0, 0}, {0, 0}, {0, 0}});
    EXPECT_EQ(found.get_distance(), -1.0);
    ASSERT_TRUE(found.get_info());
    EXPECT_EQ(cv::countNonZero(*found.get_info()), 0);
}

TEST(distance_offsets, measurement_refuses_a_principal_beyond_the_channels_and_scales_not_finite_and_positive) {
    auto const b4 = b4_calibration();
    cv::Mat const frame = gen::b4_raw_frame();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(message_of([&] {
                  b4->calculateOffsets(frame, 4, {1.0, 1.0}, 1.0, std::nullopt);
              }),
              "The principal channel is not a channel of the camera.");
    // Each pair has one bad value beside a valid 1.0, so zoom and resize must each be checked on
    // their own.
    for (calibration::cross_par const par :
         {calibration::cross_par{0.0, 1.0}, calibration::cross_par{1.0, -1.0}, calibration::cross_par{nan, 1.0},
          calibration::cross_par{1.0, std::numeric_limits<double>::infinity()}}) {
        SCOPED_TRACE(std::to_string(par.zoom_in) + " " + std::to_string(par.resize));
        EXPECT_EQ(message_of([&] { b4->calculateOffsets(frame, 0, par, 1.0, std::nullopt); }),
                  "The cross-correlation zoom and resize must be finite and positive.");
    }
}

TEST(distance_offsets, measurement_of_a_pan_camera_needs_its_pan_frame) {
    b4_with_pan const pan;
    // The empty last argument stands for the pan frame. Reading it throws, so a pan camera is not
    // measured without one.
    EXPECT_THROW(pan.made.calculateOffsets(gen::b4_raw_frame(), 0, {1.0, 1.0}, 1.0, std::nullopt),
                 std::bad_optional_access);
}

}  // namespace
}  // namespace vexlar::baltora_processing
