// The count arithmetic the reference modes share.
#include "baltora1_counts.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace vexlar::mods::baltora {
namespace {

TEST(Baltora1Counts, AScaledReferenceIsTruncatedAndHeldWithinTwoToTheThirtyWithItsSign) {
    constexpr std::int32_t limit = 1073741824;  // 2^30
    struct scaled_case {
        std::int32_t value;
        double ratio;
        std::int32_t expected;
    };
    // 1000 × 0.00155 is 1.55, so expecting 1 and −1 rules out both rounding and flooring. 65535 ×
    // 1e6 lies far outside int32, where a plain conversion of the double would be undefined, so
    // the limit has to apply first. Infinities follow their sign to the limit, and NaN becomes 0.
    for (auto const& [value, ratio, expected] : {
             scaled_case{1000, 2.0, 2000},
             scaled_case{1000, 0.00155, 1},
             scaled_case{1000, -0.00155, -1},
             scaled_case{65535, 1e6, limit},
             scaled_case{65535, -1e6, -limit},
             scaled_case{1, std::numeric_limits<double>::infinity(), limit},
             scaled_case{1, -std::numeric_limits<double>::infinity(), -limit},
             scaled_case{1000, std::nan(""), 0},
         })
        EXPECT_EQ(scaled(value, ratio), expected) << value << " x " << ratio;
}

}  // namespace
}  // namespace vexlar::mods::baltora
