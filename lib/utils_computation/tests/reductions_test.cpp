// The CPU whole-array reductions of plug-in operators.
#include "vexlar/computation/average.hpp"

#include "hspex_test/arrays.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vexlar::computation {
namespace {

using hspex_test::array_of;
using math = GenericDataHelper<float>::math;
using reduction = void (*)(data::GenericData<float>*, data::GenericData<float> const*);

float nan() { return std::numeric_limits<float>::quiet_NaN(); }
float infinity() { return std::numeric_limits<float>::infinity(); }

// The reduction's value, written into the first of two elements whose second stays untouched.
float reduced(reduction reduce, std::vector<float> const& values) {
    auto const out = array_of<float>({-7, -8});
    auto const source = data::GenericData<float>::create(1, values.size(), 1, {hspex_test::host_memory, true, {}, false});
    std::ranges::copy(values, source->get_data());
    reduce(out.get(), source.get());
    EXPECT_EQ(out->get_data()[1], -8);
    return out->get_data()[0];
}

void expect_same(float actual, float expected) {
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << actual;
    else
        EXPECT_EQ(actual, expected);
}

TEST(reductions, sum_mean_and_median_of_a_whole_array) {
    struct reduction_case {
        char const* name;
        std::vector<float> values;
        float sum;
        float average;
        float median;
    };
    std::vector<float> wide{16777216.0F};
    wide.resize(17, 1.0F);
    reduction_case const cases[] = {
        {"four", {1, 2, 3, 4}, 10, 2.5F, 2.5F},
        {"odd", {4, 8, 1, 9, 2}, 24, 4.8F, 4},
        {"one", {7}, 7, 7, 7},
        {"beyond float", {3e38F, 3e38F}, infinity(), 3e38F, 3e38F},
        {"every addend kept", wide, 16777232.0F, static_cast<float>(16777232.0L / 17), 1},
        {"nan in the middle", {1, nan(), 3}, nan(), nan(), 3},
        {"nan first", {nan(), 1, 2, 3}, nan(), nan(), 2.5F},
        {"negative nan sorts first", {-nan(), 1, 2}, nan(), nan(), 1},
        {"empty", {}, 0, nan(), nan()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same(reduced(math::accumulate_sum<float>, c.values), c.sum);
        expect_same(reduced(math::accumulate_avg<float>, c.values), c.average);
        expect_same(reduced(math::accumulate_median<float>, c.values), c.median);
    }
}

}  // namespace
}  // namespace vexlar::computation
