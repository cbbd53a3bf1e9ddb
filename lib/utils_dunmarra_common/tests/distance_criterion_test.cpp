/*
 * Checks how a grid point gets its segments and their weights. A criterion measures the distance
 * from the point to a reference point on each segment, keeps the segments it accepts and turns the
 * distances into weights. The helpers place segments at chosen distances from one fixed grid
 * point, so the expected weights follow by hand. The legacy criterion is shared by the tests, and
 * the one that needs another setting changes a copy.
 */
#include "vexlar/dunmarra_common/distance_criterion.hpp"

#include "readout_fixtures.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace vexlar::dunmarra_common::sensor_readout {
namespace {

using assigned_pixel::asspix_calib;
using dunmarra_test::has_text;
using dunmarra_test::logged_during;
using geometry::base::line;

// Large enough that every segment made by ending_at lies inside, so distance alone decides about
// those.
utility::data_size const room{100, 100, 1};
cv::Point_<double> const grid_point(20, 30);

// A horizontal segment of length 5 whose end lies at legacy distance (offset 1) `dx`, `dy` from the grid point
// (20, 30): its end's y + 1 is the point's x + dx, its end's x + 1 the point's y + dy.
line<double> ending_at(double dx, double dy) {
    // The axes are crossed here because the criterion crosses them. For dx 0 and dy 2 the end is
    // (31, 19): 20 - (19 + 1) = 0 and 30 - (31 + 1) = -2, a distance of 2.
    double const end_x = grid_point.y + dy - 1;
    double const end_y = grid_point.x + dx - 1;
    return {end_x - 5, end_y, end_x, end_y};
}

asspix_calib calibration_of(std::vector<line<double>> lines) {
    asspix_calib calibration;
    // The count is taken before the lines are moved away in the next statement; in the other order
    // it could no longer be relied on.
    calibration.scales.assign(lines.size(), 1.0);
    calibration.lines = std::move(lines);
    return calibration;
}

// The order counts too, since entries are compared by position. The size is asserted first so that
// the loop stays within both lists.
void expect_weights(segment_weights const& actual, segment_weights const& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].first, expected[i].first) << i;
        EXPECT_NEAR(actual[i].second, expected[i].second, 1e-12) << i;
    }
}

// The first argument is the offset added to the segment's coordinates, the second the distance
// from which a segment is out of reach.
distance_criterion const legacy = distance_criterion::get_legacy_criterion(1.0, 10.0);

TEST(LegacyCriterion, WeighsByInverseDistanceNearestFirst) {
    struct weight_case {
        std::string name;
        std::vector<line<double>> lines;
        segment_weights expected;
    };
    // Weights are inverse distances divided by their sum: for 3 and 1 that is 1/3 and 1 over 4/3,
    // so 0.25 and 0.75. Segments at distance 0 share the whole weight and the others stay listed
    // with 0. The segments starting at -0.5 and at NAN end at distance 1, well in reach, so it is
    // their start that rules them out.
    std::vector<weight_case> const cases{
        {"one in reach", {ending_at(0, 2), ending_at(0, 40)}, {{0, 1.0}}},
        {"distances 3 and 1", {ending_at(3, 0), ending_at(0, -1)}, {{1, 0.75}, {0, 0.25}}},
        {"at the maximum", {ending_at(10, 0)}, {}},
        {"below the maximum", {ending_at(0, 9.999)}, {{0, 1.0}}},
        {"distances 0 and 1", {ending_at(0, 1), ending_at(0, 0)}, {{1, 1.0}, {0, 0.0}}},
        {"two at 0 and one at 2", {ending_at(0, 0), ending_at(2, 0), ending_at(0, 0)}, {{0, 0.5}, {2, 0.5}, {1, 0.0}}},
        {"a coordinate of -0.5", {{-0.5, 19, 30, 19}}, {}},
        {"an end exactly at the width", {{25, 19, 30, 19}}, {{0, 1.0}}},
        {"a coordinate that is not a number", {{NAN, 19, 30, 19}}, {}},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        // With a width of 30 the end's x of 30 lies exactly on the limit, which still counts as
        // inside.
        utility::data_size const size =
            each.name == "an end exactly at the width" ? utility::data_size{30, 100, 1} : room;
        segment_weights weights;
        auto const entries =
            logged_during([&] { weights = legacy.calculate_weights(grid_point, calibration_of(each.lines), size); });
        if (each.name == "two at 0 and one at 2") {
            // Segments at equal distances come in no defined order among themselves.
            ASSERT_EQ(weights.size(), 3u);
            EXPECT_EQ(weights[0].second, 0.5);
            EXPECT_EQ(weights[1].second, 0.5);
            EXPECT_EQ(weights[2], (std::pair<std::size_t, double>{1, 0.0}));
            continue;
        }
        expect_weights(weights, each.expected);
        // The error is logged exactly when no segment is left for the grid point.
        EXPECT_EQ(has_text(entries, common::level::error, "Could not find asspix for grid coordinate"),
                  each.expected.empty());
    }
}

// For the point (19, 30) and the segment point (30, 19) the differences are 19 - 20 and 30 - 31,
// hence the root of 2. Without the crossing they would be much larger.
TEST(LegacyCriterion, ComparesTheGridPointsXWithTheSegmentsY) {
    EXPECT_NEAR(legacy.distance({19, 30}, {30, 19}), std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(legacy.distance({30, 19}, {30, 19}), std::hypot(30 - 20, 19 - 31), 1e-12);
    // The limit itself is out, and so is a distance that is not a number.
    EXPECT_TRUE(legacy.accept(9.999));
    EXPECT_FALSE(legacy.accept(10));
    EXPECT_FALSE(legacy.accept(NAN));
    EXPECT_TRUE(legacy.weighting({}).empty());
    EXPECT_EQ(legacy.line_fraction, 1.0);
}

TEST(LegacyCriterion, AnEmptyCalibrationHasNoWeights) {
    // Starts with an entry so that the empty result must come from the call.
    segment_weights weights{{0, 1.0}};
    auto const entries = logged_during([&] { weights = legacy.calculate_weights(grid_point, {}, room); });
    EXPECT_TRUE(weights.empty());
    EXPECT_TRUE(has_text(entries, common::level::error, "Could not find asspix for grid coordinate"));
}

TEST(DistanceCriterion, TheReferencePointFollowsTheLineFraction) {
    // A copy, because the shared criterion must keep its fraction of 1, the segment's end.
    distance_criterion halfway = legacy;
    halfway.line_fraction = 0.5;
    // The segment's middle (27.5, 19) lies at distance 0 from the grid point (20, 28.5).
    segment_weights const weights =
        halfway.calculate_weights({20, 28.5}, calibration_of({ending_at(0, 1), ending_at(0, 40)}), room);
    expect_weights(weights, {{0, 1.0}});
}

}  // namespace
}  // namespace vexlar::dunmarra_common::sensor_readout
