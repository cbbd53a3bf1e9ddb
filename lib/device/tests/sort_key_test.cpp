/*
 * Checks the order given by sorts_before() on pairs of neighbouring floating-point values, as
 * float and as double, and on unsigned integers.
 */
#include "vexlar/device/sort_key.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vexlar::device {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
double const nan = std::numeric_limits<double>::quiet_NaN();

// Each key sorts before the next; neither of two equal keys sorts before the other.
struct order_case {
    std::string name;
    double lower;
    double upper;
    bool equal = false;
};

// Negative values have their bits inverted, which reverses their order: as float, -2 is C0000000
// and becomes 3FFFFFFF, while -1 is BF800000 and becomes 407FFFFF, so -2 comes first. Both zeros
// become 80000000.
std::vector<order_case> const orders = {
    {"negative_nan_below_minus_infinity", -nan, -inf},
    {"minus_infinity_below_negatives", -inf, -1e30},
    {"negatives_by_magnitude", -2, -1},
    {"negative_below_zero", -1e-30, -0.0},
    {"zeros_are_equal", -0.0, +0.0, true},
    {"zero_below_positives", 0.0, 1e-30},
    {"positives_by_magnitude", 1, 2},
    {"plus_infinity_below_positive_nan", inf, nan},
};

template <class T>
void expect_order(order_case const& c) {
    // The finite values in the table are within float's normal range, so narrowing turns none into
    // zero or infinity.
    T const lower = static_cast<T>(c.lower), upper = static_cast<T>(c.upper);
    EXPECT_EQ(sorts_before(lower, upper), !c.equal) << c.name;
    // Holds for equal pairs too: neither may come first.
    EXPECT_FALSE(sorts_before(upper, lower)) << c.name;
}

TEST(sort_key, orders_floating_values_as_the_radix_sort_does) {
    for (order_case const& c : orders) {
        expect_order<float>(c);
        expect_order<double>(c);
    }
}

TEST(sort_key, orders_integers_by_value) {
    // The largest 32-bit value would come first if it were compared as signed.
    EXPECT_TRUE(sorts_before<std::uint32_t>(0, 4294967295u));
    EXPECT_TRUE(sorts_before<std::uint8_t>(1, 255));
    EXPECT_FALSE(sorts_before<std::uint16_t>(7, 7));
}

}  // namespace
}  // namespace vexlar::device
