#include "vexlar/cuda/computation/correlation.hpp"

#include "typed_arrays.hpp"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;
using device::host_call;
using device::traced_call;
using enum element;

constexpr float nanf_ = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint32_t no_cleanup = 1;

// One row of pixels (channels each) matched against a reference; labels 1 for a match, 0 otherwise.
struct angle_case {
    std::string name;
    element source;
    std::uint64_t channels;
    std::vector<double> pixels;
    std::vector<float> reference;
    std::uint32_t from;
    std::uint32_t to;
    float threshold;
    std::vector<double> expected;
};

std::ostream& operator<<(std::ostream& out, angle_case const& c) { return out << c.name; }

// The worked pixel: (3, 1) against (2, 2) lies 0.4636476 rad off.
std::vector<angle_case> const angles{
    {"worked_pixel_matches_within_a_half", u8, 2, {3, 1}, {2, 2}, 0, 1, 0.5f, {1}},
    {"worked_pixel_misses_within_four_tenths", u8, 2, {3, 1}, {2, 2}, 0, 1, 0.6f, {0}},
    {"only_the_range_is_read", f32, 5, {99, 1, 2, 3, 4}, {10, 2, 4, 6, 8}, 1, 4, 1.0f, {1}},
    {"a_multiple_of_the_reference_matches_at_threshold_one", f32, 5, {0, 3, 6, 9, 12}, {10, 2, 4, 6, 8}, 1, 4, 1.0f,
     {1}},
    {"identical_spectra_match_at_threshold_one", f32, 3, {0.1, 0.7, 0.3}, {0.1f, 0.7f, 0.3f}, 0, 2, 1.0f, {1}},
    {"one_channel_matches", u16, 1, {7, 0}, {3}, 0, 0, 1.0f, {1, 0}},
    {"an_empty_range_matches_nothing", f32, 2, {1, 1}, {1, 1}, 1, 0, -3.0f, {0}},
    {"a_zero_unsigned_pixel_matches_nothing", u32, 2, {0, 0}, {1, 1}, 0, 1, -3.0f, {0}},
    {"a_threshold_above_one_matches_nothing", f64, 2, {1, 1, 3, 1}, {1, 1}, 0, 1, 1.1f, {0, 0}},
    {"a_threshold_of_minus_three_matches_every_angle", f64, 2, {1, 1, 3, 1, -1, 5}, {1, 1}, 0, 1, -3.0f, {1, 1, 1}},
    {"a_threshold_of_minus_three_misses_a_nan_angle", f32, 2, {nanf_, 1}, {1, 1}, 0, 1, -3.0f, {0}},
};

class correlation_angle : public ::testing::TestWithParam<angle_case> {};

TEST_P(correlation_angle, labels_each_pixel) {
    angle_case const& c = GetParam();
    std::uint64_t const pixels = c.pixels.size() / c.channels;
    auto const source = typed_array(c.source, 1, pixels, c.channels, c.pixels);
    auto const destination = typed_array(u8, 1, pixels, 1, std::vector<double>(pixels, 9));
    compute_correlation(source, destination, c.reference, CorrelationType::SpectralAngle, 1, 0, c.threshold, c.from,
                        c.to, no_cleanup);
    expect_same_values(doubles_of(u8, *destination), c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, correlation_angle, ::testing::ValuesIn(angles),
                         [](auto const& info) { return info.param.name; });

// The angle of a float pixel with a negative mean is π minus that of its unscaled spectrum: (-3, -1) against
// (2, 2) is π − 0.4636476 off in raw terms, yet scaled it equals (3, 1) and so matches within a half.
TEST(correlation_angle_sign, a_negative_mean_reverses_the_pixel) {
    auto const source = gpu_array<float>(1, 1, 2, {-3, -1});
    auto const destination = gpu_array<float>(1, 1, 1, {9});
    compute_correlation(source, destination, {2, 2}, CorrelationType::SpectralAngle, 1, 0, 0.5f, 0, 1, no_cleanup);
    EXPECT_EQ(values_of<float>(*destination), std::vector<float>{1});
    compute_correlation(source, destination, {2, 2}, CorrelationType::SpectralAngle, 1, 0, 0.6f, 0, 1, no_cleanup);
    EXPECT_EQ(values_of<float>(*destination), std::vector<float>{0});
}

// A label as each destination type receives it, for the matching worked pixel.
struct label_case {
    std::string name;
    element destination;
    float label;
    double expected;
};

std::ostream& operator<<(std::ostream& out, label_case const& c) { return out << c.name; }

std::vector<label_case> const labels{
    {"uint8_saturates_above", u8, 300.0f, 255},
    {"uint8_saturates_below", u8, -5.0f, 0},
    {"uint8_rounds_half_up", u8, 2.5f, 3},
    {"uint8_rounds_down_below_half", u8, 2.49f, 2},
    {"uint8_nan_gives_0", u8, nanf_, 0},
    {"uint16_saturates_above", u16, 65535.5f, 65535},
    {"uint32_saturates_above", u32, 4294967296.0f, 4294967295.0},
    {"float_unchanged", f32, 2.49f, static_cast<double>(2.49f)},
    {"double_widened_exactly", f64, 0.1f, static_cast<double>(0.1f)},
};

class correlation_label : public ::testing::TestWithParam<label_case> {};

TEST_P(correlation_label, is_converted_once) {
    label_case const& c = GetParam();
    auto const source = gpu_array<uint8_t>(1, 1, 2, {3, 1});
    auto const destination = typed_array(c.destination, 1, 1, 1, {9});
    compute_correlation(source, destination, {2, 2}, CorrelationType::SpectralAngle, c.label, 7, 0.5f, 0, 1,
                        no_cleanup);
    expect_same_values(doubles_of(c.destination, *destination), {c.expected});
}

INSTANTIATE_TEST_SUITE_P(cases, correlation_label, ::testing::ValuesIn(labels),
                         [](auto const& info) { return info.param.name; });

TEST(correlation_pairs, every_pair_labels_the_worked_pixel_alike) {
    for (element const s : {u8, u16, u32, f32, f64}) {
        for (element const d : {u8, u16, u32, f32, f64}) {
            auto const source = typed_array(s, 1, 2, 2, {3, 1, 1, 3});
            auto const destination = typed_array(d, 1, 2, 1, {9, 9});
            compute_correlation(source, destination, {2, 2}, CorrelationType::SpectralAngle, 5, 2, 0.5f, 0, 1,
                                no_cleanup);
            expect_same_values(doubles_of(d, *destination), {5, 5});
            compute_correlation(source, destination, {3, 1}, CorrelationType::SpectralAngle, 5, 2, 0.9f, 0, 1,
                                no_cleanup);
            expect_same_values(doubles_of(d, *destination), {5, 2});
        }
    }
}

}  // namespace
}  // namespace vexlar::cuda::computation
