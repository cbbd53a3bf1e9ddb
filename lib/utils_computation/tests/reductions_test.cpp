// The CPU whole-array reductions of plug-in operators.
#include "vexlar/computation/average.hpp"
#include "vexlar/computation/median.hpp"
#include "vexlar/device/sort_key.hpp"

#include "hspex_test/arrays.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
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
    auto const source =
        data::GenericData<float>::create(1, values.size(), 1, {hspex_test::host_memory, true, {}, false});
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

// The median as its definition gives it: the middle of the stable sort in the GPU's order.
float median_by_stable_sort(std::vector<float> values) {
    std::ranges::stable_sort(values, [](float a, float b) { return device::sorts_before(a, b); });
    std::size_t const n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return static_cast<float>(0.5 * static_cast<double>(values[n / 2 - 1]) + 0.5 * static_cast<double>(values[n / 2]));
}

// The mean of two NaNs carries the payload and sign of whichever operand the compiled addition takes first, so
// that only its being NaN is defined.
bool two_middle_nans(std::vector<float> values) {
    std::ranges::stable_sort(values, [](float a, float b) { return device::sorts_before(a, b); });
    std::size_t const n = values.size();
    return n % 2 == 0 && std::isnan(values[n / 2 - 1]) && std::isnan(values[n / 2]);
}

TEST(reductions, the_median_is_the_middle_of_the_stable_sort_bit_for_bit) {
    // Few distinct values, so that ties are many: zeros of both signs (kept in input order), NaNs of both signs
    // and payloads, infinities.
    float const pool[] = {-0.0F,      0.0F,        1.0F,  -1.0F,  2.5F,
                          infinity(), -infinity(), nan(), -nan(), std::bit_cast<float>(0x7fc00001U)};
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1), length(1, 12);
    for (int round = 0; round < 5000; ++round) {
        std::vector<float> values(length(random));
        for (auto& value : values) value = pool[pick(random)];
        std::vector<float> scratch = values;
        float const found = median_of(scratch);
        if (two_middle_nans(values)) {
            ASSERT_TRUE(std::isnan(found)) << ::testing::PrintToString(values);
        } else {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(found), std::bit_cast<std::uint32_t>(median_by_stable_sort(values)))
                << ::testing::PrintToString(values);
        }
    }
    std::vector<float> signed_zeros{0.0F, -0.0F, -0.0F};
    EXPECT_TRUE(std::signbit(median_of(signed_zeros)));
}

}  // namespace
}  // namespace vexlar::computation
