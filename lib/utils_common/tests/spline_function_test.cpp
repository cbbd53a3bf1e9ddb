/*
 * Exercises SplineFunction, which is built from sample vectors x and y and then called like a
 * function at a point. The samples need not be sorted by x, and two are enough. The first tests
 * allow a tolerance of 1e-9; the last compares results bit for bit, at points both between and
 * beyond the samples.
 */
#include "vexlar/common/numeric.hpp"

#include <bit>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

using namespace vexlar::common;

namespace {
// The map only views the vector's memory; returning a VectorXd copies the values, so the result
// does not depend on the argument's lifetime.
Eigen::VectorXd vector_of(std::vector<double> const& values) {
    return Eigen::Map<Eigen::VectorXd const>(values.data(), static_cast<Eigen::Index>(values.size()));
}
}  // namespace

TEST(SplineFunction, ReproducesItsSamples) {
    Eigen::VectorXd x(4), y(4);
    // Samples of y = x * x in mixed order, so the fit has to keep each y with its x.
    x << 2, 0, 3, 1;
    y << 4, 0, 9, 1;
    SplineFunction const curve(x, y);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(curve(x[i]), y[i], 1e-9) << i;
    EXPECT_NEAR(curve(1.5), 2.25, 1e-9);  // a cubic through a parabola is the parabola
}

TEST(SplineFunction, TwoSamplesInAnyOrderGiveTheStraightLine) {
    Eigen::VectorXd x(2), y(2);
    x << 500, 400;
    y << 3, 1;
    SplineFunction const line(x, y);
    // The slope is (3 - 1) / (500 - 400) = 0.02, which gives 1.5 at 425.
    for (double v : {400.0, 425.0, 450.0, 500.0}) EXPECT_NEAR(line(v), 1 + (v - 400) / 50, 1e-9) << v;
}

// The fit's exact bits, rounding included, inside and outside the samples' range: calibrations computed with
// it are compared bit for bit.
TEST(SplineFunction, KeepsItsExactValues) {
    struct fit_case {
        char const* name;
        std::vector<double> x, y, at, expected;
    } const cases[] = {
        {"cubic",
         {2, 0, 3, 1},
         {4, 0, 9, 1},
         {-0.5, 0, 0.3, 1, 1.5, 2, 2.7, 3, 3.5},
         {0x1.000000000000dp-2, -0x1.7412aab224f22p-55, 0x1.70a3d70a3d6fbp-4, 0x1p+0, 0x1.2000000000001p+1, 0x1p+2,
          0x1.d28f5c28f5c2ap+2, 0x1.2p+3, 0x1.8800000000001p+3}},
        {"quadratic",
         {10, 30, 20},
         {1.5, -2.25, 0.125},
         {5, 10, 12.5, 20, 27.1, 30, 31},
         {0x1.dp+0, 0x1.8p+0, 0x1.4p+0, 0x1p-3, -0x1.75532617c1bdcp+0, -0x1.2p+1, -0x1.4570a3d70a3d7p+1}},
        {"linear",
         {500, 400},
         {3, 1},
         {390, 400, 433.3, 500, 512},
         {0x1.999999999999ap-1, 0x1p+0, 0x1.aa7ef9db22d0fp+0, 0x1.8p+1, 0x1.9eb851eb851ecp+1}},
        {"spectrum",
         {580, 400, 950, 475, 640, 430, 800, 520, 700},
         {0.52, 0.12, 0.58, 0.31, 0.49, 0.18, 0.61, 0.45, 0.55},
         {380, 400, 401, 417.5, 430, 452.25, 499, 520, 555.5, 600, 655, 700, 741, 800, 888.8, 949, 950, 1000},
         {0x1.8b82d5983dcafp-4, 0x1.eb851eb851eb8p-4, 0x1.f1de581651e67p-4, 0x1.36da87a05e67cp-3, 0x1.70a3d70a3d709p-3,
          0x1.eaadd501844ep-3, 0x1.8e0da34cde97ap-2, 0x1.ccccccccccccfp-2, 0x1.05b3e20f6afefp-1, 0x1.0558933e8a3bp-1,
          0x1.fc1b361549d38p-2, 0x1.199999999999ap-1, 0x1.2f82938aff017p-1, 0x1.3851eb851eb85p-1, 0x1.2d19b4019af98p-1,
          0x1.28e842054bce7p-1, 0x1.28f5c28f5c28fp-1, 0x1.33c224aef529p-1}},
    };
    for (auto const& c : cases) {
        // Stops here on unequal lengths, since the loop indexes expected by the positions of at.
        ASSERT_EQ(c.at.size(), c.expected.size()) << c.name;
        SplineFunction const curve(vector_of(c.x), vector_of(c.y));
        // Comparing bit patterns tells 0.0 from -0.0 and admits no rounding: the cubic at 0 must
        // give its tiny negative remainder, not the sample's 0.
        for (std::size_t i = 0; i < c.at.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(curve(c.at[i])), std::bit_cast<std::uint64_t>(c.expected[i]))
                << c.name << " at " << c.at[i] << ": " << curve(c.at[i]) << " instead of " << c.expected[i];
    }
}
