/*
 * Checks how a distance reference gets its channel offsets, by calculation from a given distance
 * or by measuring a displaced scene, and which offsets later measurements then use. The tests
 * build a module from a generated geometry, hand it a reference and read the results back by item
 * name. Success and quality are separate: a poor calibration still returns true and carries a flag
 * text, while an unusable reference returns false or throws and gets no offsets. Order matters
 * where a factory reference is processed, because it changes the module that later cubes are made
 * with.
 */
#include "baltora1_cube_fixture.hpp"
#include "baltora1_pimpl.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexlar::mods::baltora::testing {
namespace {

using points = std::vector<cv::Point2f>;
using common::level;

std::string const poor_flag = "Flag_DataUsesPoorReference";

// B4's model offsets (principal channel 0, calibration distance 1000 mm): channels one grid step right of,
// below and diagonal to channel 0.
points const model_1000{{0, 0}, {0, 0}, {0, 0}, {0, 0}};
// The shift grows with 1000 / distance - 1, times -2 per grid step. At 500 mm the factor is 1 and
// gives -2; at 100 mm it is 9 and gives -18.
points const model_500{{0, 0}, {-2, 0}, {0, -2}, {-2, -2}};
points const model_100{{0, 0}, {-18, 0}, {0, -18}, {-18, -18}};

// Channel offsets stored as a float list of (N, 2, 1): x0, y0, x1, y1, …
points points_of(data::Measurement const& measurement, std::string const& name) {
    auto const array = std::dynamic_pointer_cast<data::GenericData<float const> const>(
        data::genericdata_from_measurement(&measurement, name));
    points found;
    // A null array, another element type or another shape gives an empty list, so expect_points
    // reports a size mismatch instead of this function reading past the data.
    if (!array || array->getRows() != 2 || array->getChannels() != 1) return found;
    // Columns count the channels and each channel owns two consecutive floats, so channel 3 is
    // read from elements 6 and 7.
    for (std::uint64_t i = 0; i < array->getColumns(); ++i)
        found.emplace_back(array->get_data()[2 * i], array->get_data()[2 * i + 1]);
    return found;
}

// The size assertion guards the indexing below it. It ends only this helper, so the calling test
// goes on after a mismatch.
void expect_points(points const& actual, points const& expected, float tolerance = 1e-3f) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i].x, expected[i].x, tolerance) << "channel " << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, tolerance) << "channel " << i;
    }
}

// Offsets of the distance reference's form from `points`, written under the names a processed cube uses.
void record_used(measurement_ptr const& measurement, points const& used) {
    baltora_common::offsets const offsets(std::vector<cv::Point_<float>>(used.begin(), used.end()), std::nullopt, 1.0,
                                          false, std::nullopt, 800);
    // The item names are passed by position, so their order here has to match the parameters of
    // saveToMeasurement. getOffsets finds these items when it gets no distance reference.
    auto const& names = used_offsets_items;
    offsets.saveToMeasurement(measurement, names[0], names[1], names[2], names[3], names[4], names[5], names[6],
                              names[7]);
}

// Changes nothing but the zoom, so the offsets at 1000 mm stay zero and the verdict in that case
// comes from the zoom alone.
gen::geometry b4_zoomed_out() {
    gen::geometry g = gen::b4();
    g.set_property("distanceCalibZoom", "0.5");
    return g;
}

// Runs the calculation at distances with known model offsets and compares the offsets, the scalars
// stored beside them, the info layer, the quality flag and the log lines.
TEST(Baltora1Distance, AnObjectDistanceGivesTheModelOffsetsAndTheirVerdict) {
    struct distance_case {
        char const* name;
        gen::geometry geometry;
        double distance;
        points offsets;
        float zoom;
        int uncovered;  // info pixels of 64; -1: not counted
        std::optional<std::string> flag;
        std::vector<std::pair<level, std::string>> lines;
    };
    std::string const outside = "Poor distance calibration, it yields positions outside region of interest.";
    // The 24 of the second case follows from the shifts: one channel misses two columns, another
    // two rows, the diagonal one both. All four meet in 6 by 4 of the 8 by 6 info pixels, which
    // leaves 48 - 24 = 24 marked.
    std::vector<distance_case> const cases{
        {"at the calibration distance", gen::b4(), 1000, model_1000, 1.0f, 0, std::nullopt, {}},
        // Channel 0 stays in place and covers every pixel of the constant test frame.
        {"closer, within the limits", gen::b4(), 500, model_500, 1.0f, 24, std::nullopt, {}},
        {"too close",
         gen::b4(),
         100,
         model_100,
         1.0f,
         -1,
         "Poor distance calibration, parallax exceeds allowed limits",
         {{level::warning, "Poor distance calibration, parallax exceeds limits."}}},
        // The zoomed-out grid leaves the border of the blank test cube uncovered.
        {"zoomed out",
         b4_zoomed_out(),
         1000,
         model_1000,
         0.5f,
         -1,
         outside,
         {{level::warning, "Distance offsets outside of operation range detected."},
          {level::info,
           "The distance recorded is invalid at the border of the image. This warning is typically "
           "produced by calibrating the camera for a too-close distance."},
          {level::info,
           "Alternatively: One or more channels could not be overlayed due to inconsistent light "
           "conditions or low contrast in the respective channel."}}},
    };
    for (distance_case const& each : cases) {
        SCOPED_TRACE(each.name);
        auto const module = module_of(each.geometry);
        // The reference carries no frame, since the offsets come from the geometry and the
        // distance alone.
        auto reference = shot(std::nullopt);
        hspex_test::scoped_capture const capture;
        // The result is true for the poor cases too. A caller learns about the quality from the
        // flag and the log, not from the return value.
        EXPECT_TRUE(module->calcDistanceCalib(each.distance, reference));

        auto const array = data::genericdata_from_measurement(reference.get(), "DISTANCE_CHANNEL_OFFSETS");
        ASSERT_TRUE(std::dynamic_pointer_cast<data::GenericData<float const> const>(array));
        EXPECT_EQ(array->getColumns(), 4u);
        EXPECT_EQ(array->getRows(), 2u);
        EXPECT_EQ(array->getChannels(), 1u);
        expect_points(points_of(*reference, "DISTANCE_CHANNEL_OFFSETS"), each.offsets);
        // These comparisons need no tolerance: 1.0, 0.5 and the whole distances are exact in
        // float.
        EXPECT_EQ(scalar_of(*reference, "DISTANCE_ZOOM"), each.zoom);
        EXPECT_EQ(scalar_of(*reference, "DISTANCE_DATA"), static_cast<float>(each.distance));
        // A calculated reference starts as an ordinary one. It becomes a factory reference only
        // when this item is set to 1 afterwards.
        EXPECT_EQ(scalar_of(*reference, "DISTANCE_IS_FACTORY"), 0.0f);
        cv::Mat const info = image_of(*reference, "OFFSETS_CUBE_INFO_LAYER");
        ASSERT_EQ(info.size(), cv::Size(8, 6));
        if (each.uncovered >= 0) {
            EXPECT_EQ(cv::countNonZero(info), each.uncovered);
        }
        // An empty optional demands that the flag is absent, not that its text is empty.
        EXPECT_EQ(text_of(*reference, poor_flag), each.flag);

        EXPECT_TRUE(logged(capture, "Verify distance calibration.", level::info));
        for (auto const& [at, text] : each.lines) EXPECT_TRUE(logged(capture, text, at)) << text;
    }
}

TEST(Baltora1Distance, DistancesThatAreNotFiniteAndPositiveAndPanCamerasAreRefused) {
    auto const module = module_of(gen::b4());
    // Infinity passes a plain test for values above zero, and NaN compares false with every
    // number, so both need cases of their own beside zero and a negative distance.
    for (double const distance :
         {0.0, -5.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        auto reference = shot(std::nullopt);
        EXPECT_THROW(static_cast<void>(module->calcDistanceCalib(distance, reference)),
                     common::exception_invalid_argument)
            << distance;
        // The refusal has to come before the first write, so that a caller who catches the
        // exception keeps a reference without half of its items.
        EXPECT_FALSE(reference->has_tag("DISTANCE_CHANNEL_OFFSETS")) << distance;
        EXPECT_FALSE(reference->has_tag("DISTANCE_DATA")) << distance;
    }

    auto const pan = module_of(gen::b4_with_pan());
    auto reference = shot(std::nullopt);
    // Caught by hand rather than with EXPECT_THROW because the text is checked as well.
    try {
        static_cast<void>(pan->calcDistanceCalib(1000, reference));
        ADD_FAILURE() << "a pan camera generated offsets";
    } catch (common::exception_invalid_argument const& error) {
        EXPECT_EQ(message_of(error), "Offsets generation for pan-sensor not supported.");
    }
    EXPECT_FALSE(reference->has_tag("DISTANCE_CHANNEL_OFFSETS"));
}

// The scene is displaced by the offsets that belong to 500 mm, so the measurement has to find both
// these offsets and that distance. A second run must recognise the finished reference and leave it
// alone.
TEST(Baltora1Distance, AReferenceOfADisplacedSceneMeasuresItsDistanceOnce) {
    gen::geometry const geometry = gen::b4_enlarged();
    auto const module = module_of(geometry);
    auto reference = shot(gen::displaced_scene(geometry, model_500));
    {
        hspex_test::scoped_capture const capture;
        EXPECT_TRUE(module->processCalibration(reference, data::CalibrationType::Distance, nullptr));
        EXPECT_TRUE(logged(capture, "Distance calculation finished."));
    }
    // The distance is derived from measured shifts, hence one percent of tolerance, while the
    // offsets have to match the model within a thousandth.
    EXPECT_NEAR(scalar_of(*reference, "DISTANCE_DATA"), 500.0f, 5.0f);
    expect_points(points_of(*reference, "DISTANCE_CHANNEL_OFFSETS"), model_500);
    EXPECT_EQ(scalar_of(*reference, "DISTANCE_IS_FACTORY"), 0.0f);
    EXPECT_FALSE(reference->has_tag(poor_flag));

    // A copy of the item map. Its elements are shared pointers and compare by address, so even
    // replacing an item by an equal one would show up.
    auto const before = reference->getData();
    hspex_test::scoped_capture const capture;
    EXPECT_TRUE(module->processCalibration(reference, data::CalibrationType::Distance, nullptr));
    EXPECT_TRUE(logged(capture, "distance already has offset vector.", level::debug));
    EXPECT_FALSE(logged(capture, "Distance offsets:")) << "measured again";
    EXPECT_EQ(reference->getData(), before);
}

// Follows the module's state over three steps: a cube made before has no used offsets, processing
// the factory reference stores its offsets in the module, and a cube made afterwards uses them.
TEST(Baltora1Distance, AFactoryReferenceBecomesTheOffsetsOfMeasurementsWithoutOwnOffsets) {
    auto const module = module_of(gen::b4());
    auto before = shot(gen::b4_raw_frame());
    module->cubalize_raw(before, nullptr);
    EXPECT_FALSE(before->has_tag("DISTANCE_CHANNEL_OFFSETS_USED")) << "B4 has no factory channel offsets";

    auto reference = shot(std::nullopt);
    // 500 mm is chosen because its offsets differ from zero; those at 1000 mm would not stand out
    // from an unshifted cube.
    ASSERT_TRUE(module->calcDistanceCalib(500, reference));
    // This has to follow calcDistanceCalib, which writes 0 under the same name.
    reference->addDataElement("DISTANCE_IS_FACTORY", {data::genericdata_from_scalar(1.0f)});
    {
        hspex_test::scoped_capture const capture;
        EXPECT_TRUE(module->processCalibration(reference, data::CalibrationType::Distance, nullptr));
        EXPECT_TRUE(logged(capture, "Using this distance as factory default.", level::debug));
        EXPECT_TRUE(logged(capture, "distance already has offset vector."));
    }

    // A new measurement with no offsets of its own, processed by the same module. A second module
    // would not know the factory reference.
    auto after = shot(gen::b4_raw_frame());
    module->cubalize_raw(after, nullptr);
    expect_points(points_of(*after, "DISTANCE_CHANNEL_OFFSETS_USED"), model_500);
}

// processCalibration reports these failures by returning false and logging, unlike
// calcDistanceCalib, which throws on a bad distance. The three cases fail for different reasons,
// which the expected level and text tell apart.
TEST(Baltora1Distance, AReferenceWithoutUsableFramesIsRejected) {
    struct rejection {
        char const* name;
        gen::geometry geometry;
        std::optional<cv::Mat> frame;
        level at;
        std::string line;
    };
    for (rejection const& each :
         {rejection{"no raw frame", gen::b4(), std::nullopt, level::warning,
                    "Measurement does not have data, rejecting."},
          rejection{"pan camera without its pan frame", gen::b4_with_pan(), gen::b4_raw_frame(), level::error,
                    "Cannot use this measurement for distance calibration, missing panchromatic image."},
          rejection{"a colour frame", gen::b4(), cv::Mat(14, 18, CV_8UC3, cv::Scalar(1, 2, 3)), level::error,
                    "Distance calibration failed."}}) {
        SCOPED_TRACE(each.name);
        auto const module = module_of(each.geometry);
        auto reference = shot(each.frame);
        hspex_test::scoped_capture const capture;
        EXPECT_FALSE(module->processCalibration(reference, data::CalibrationType::Distance, nullptr));
        EXPECT_TRUE(logged(capture, each.line, each.at));
        EXPECT_FALSE(reference->has_tag("DISTANCE_CHANNEL_OFFSETS"));
    }
}

// Takes the sources away one after the other. Each has its own grid step, -2 for the distance
// reference, 1 for the used offsets and 3 for the factory ones, so the values show which source
// was chosen.
TEST(Baltora1Distance, TheDistanceReferenceWinsThenTheOffsetsUsedThenTheFactoryOnes) {
    module_under_test b4(gen::b4());
    auto distance = shot(std::nullopt);
    ASSERT_TRUE(b4.module.calcDistanceCalib(500, distance));
    points const used{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    auto measured = shot(gen::b4_raw_frame());
    record_used(measured, used);

    // The measurement already carries used offsets here, so this call proves that the distance
    // reference comes before them.
    expect_points(b4.module.getOffsets(distance.get(), measured.get()).get_cube_offsets().value(), model_500);
    expect_points(b4.module.getOffsets(nullptr, measured.get()).get_cube_offsets().value(), used);

    points const factory{{0, 0}, {3, 0}, {0, 3}, {3, 3}};
    b4.module.factoryOffsets = baltora_common::offsets(std::vector<cv::Point_<float>>(factory.begin(), factory.end()),
                                                       std::nullopt, 1.0, true, std::nullopt, -1.0);
    // A frame without recorded offsets is needed, because the used ones would win over the factory
    // offsets.
    auto const plain = shot(gen::b4_raw_frame());
    expect_points(b4.module.getOffsets(nullptr, plain.get()).get_cube_offsets().value(), factory);

    b4.module.factoryOffsets.reset();
    // With no source left the result is still a valid object: it converts to false, keeps a
    // default zoom and counts as infinitely distant, so callers have to test it before they ask
    // for cube offsets.
    baltora_common::offsets const none = b4.module.getOffsets(nullptr, nullptr);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get_zoom(), 1.0811);
    EXPECT_TRUE(none.is_distance_infinite());
}

}  // namespace
}  // namespace vexlar::mods::baltora::testing
