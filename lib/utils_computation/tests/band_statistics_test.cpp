// The CPU per-pixel statistics over a list of bands.
#include "vexlar/computation/average.hpp"

#include "hspex_test/arrays.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace vexlar::computation {
namespace {

using math = GenericDataHelper<float>::math;
using list = std::vector<std::uint32_t>;
using band_statistic = void (*)(data::GenericData<float>*, data::GenericData<float> const*, list const&);
using spectral_statistic = void (*)(data::GenericData<float>*, data::GenericData<float> const*, list const&,
                                    list const&);

// The largest finite float, about 3.4e38. It is both the bound that sums are clamped to and the
// starting value that min and max (as -F) return when no channel is listed.
constexpr float F = std::numeric_limits<float>::max();

// One pixel of `values`, every channel listed.
std::shared_ptr<data::GenericData<float>> pixel_of(std::vector<float> const& values) {
    // One row and as many channels as values leaves a single column, hence one pixel.
    return hspex_test::array_of<float>(values, 1, values.size());
}

list all_of(std::size_t n) {
    list channels;
    for (std::uint32_t c = 0; c < n; ++c) channels.push_back(c);
    return channels;
}

// Runs a statistic on one pixel. The output starts at -7, a value no case here expects, so a
// statistic that fails to write its result is noticed.
float of(band_statistic statistic, std::vector<float> const& values, list const& channels) {
    auto const out = hspex_test::array_of<float>({-7});
    // An empty `values` still needs a pixel to exist, so a lone 5 stands in. With an empty channel
    // list that 5 must not reach the result.
    statistic(out.get(), pixel_of(values.empty() ? std::vector<float>{5} : values).get(), channels);
    return out->get_data()[0];
}

// The same for statistics that also take wavelengths. The type of the first argument alone picks
// between the two overloads. Every channel is listed, so callers pass one wavelength per value.
float of(spectral_statistic statistic, std::vector<float> const& values, list const& wavelengths) {
    auto const out = hspex_test::array_of<float>({-7});
    statistic(out.get(), pixel_of(values).get(), wavelengths, all_of(values.size()));
    return out->get_data()[0];
}

// Evenly spaced wavelengths: n = 3 gives 500, 510, 520, so each step between neighbours is 10
// wide.
list from_500(std::size_t n) {
    list wavelengths;
    for (std::uint32_t k = 0; k < n; ++k) wavelengths.push_back(500 + 10 * k);
    return wavelengths;
}

TEST(band_statistics, reduce_the_listed_bands_of_every_pixel) {
    struct statistic_case {
        char const* name;
        band_statistic statistic;
        float three;  // of 1, 2, 3
        float one;    // of 7 alone
        float none;   // of no channel
    };
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // The variance divides by n - 1: for 1, 2, 3 the squared deviations add up to 2, and 2 / 2 is
    // 1. A single value would divide by zero that way, yet 0 is expected for it.
    statistic_case const cases[] = {
        {"average", math::average<float>, 2, 7, nan}, {"sum", math::sum<float>, 6, 7, 0},
        {"median", math::median<float>, 2, 7, nan},   {"min", math::minval<float>, 1, 7, F},
        {"max", math::maxval<float>, 3, 7, -F},       {"var", math::varval<float>, 1, 0, 0},
        {"std", math::stdval<float>, 1, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(of(c.statistic, {1, 2, 3}, all_of(3)), c.three);
        EXPECT_EQ(of(c.statistic, {7}, all_of(1)), c.one);
        float const none = of(c.statistic, {}, {});
        // NaN compares unequal even to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan(c.none))
            EXPECT_TRUE(std::isnan(none));
        else
            EXPECT_EQ(none, c.none);
    }
    // An even count takes the mean of the two middle values, here 2 and 3.
    EXPECT_EQ(of(math::median<float>, {1, 2, 3, 4}, all_of(4)), 2.5F);
    // The squared deviations from 2.5 add up to 5, and 5 / 3 is the expected value; dividing by n
    // would give 1.25.
    EXPECT_EQ(of(math::varval<float>, {1, 2, 3, 4}, all_of(4)), 1.6666666F);
    // The true sum, 6e38, is beyond float, and the result stops at F instead of becoming infinity.
    EXPECT_EQ(of(math::sum<float>, {3e38F, 3e38F}, all_of(2)), F);
    // Leaving the NaN out would give the median of 1 and 3, which is 2. The expected 3 pins that
    // it still takes a place in the order.
    EXPECT_EQ(of(math::median<float>, {1, std::numeric_limits<float>::quiet_NaN(), 3}, all_of(3)), 3);
    EXPECT_EQ(of(math::maxval<float>, {1, std::numeric_limits<float>::quiet_NaN(), 3}, all_of(3)), 3);
}

TEST(band_statistics, areas_and_widths_over_wavelengths) {
    // The envelope is the area under the straight line from the first value to the last: (2 + 6) /
    // 2 * 20 = 80. On a straight spectrum the integral agrees with it.
    EXPECT_EQ(of(math::envelope<float>, {2, 4, 6}, from_500(3)), 80);
    EXPECT_EQ(of(math::integral<float>, {2, 4, 6}, from_500(3)), 80);
    // The line from 1 to 2 ignores the 3 between them: 1.5 * 20 = 30.
    EXPECT_EQ(of(math::envelope<float>, {1, 3, 2}, from_500(3)), 30);
    // The trapezoids follow each value: (1 + 3) / 2 * 10 + (3 + 2) / 2 * 10 = 45.
    EXPECT_EQ(of(math::integral<float>, {1, 3, 2}, from_500(3)), 45);
    EXPECT_EQ(of(math::envelope<float>, {7}, from_500(1)), 0);
    // The peak is 4, and its half, 2, is met exactly at 510 and 530.
    EXPECT_EQ(of(math::fwhm<float>, {0, 2, 4, 2, 0}, from_500(5)), 20);
    // The peak is the inner 9 at 560, not the larger 10 at the end. Half of it, 4.5, is crossed at
    // 548.33 and 571.67 by linear interpolation between neighbouring bands.
    EXPECT_NEAR(of(math::fwhm<float>, {10, 8, 6, 4, 2, 5, 9, 5, 2}, from_500(9)), 23.3333, 1e-3);
    // Half of 8 is crossed at 505, between 3 and 5, and at 526.67, between 8 and 2.
    EXPECT_NEAR(of(math::fwhm<float>, {3, 5, 8, 2}, from_500(4)), 21.6667, 1e-3);
    EXPECT_EQ(of(math::fwhm<float>, {1, 2, 3, 4}, from_500(4)), 0);  // peak at an end
    EXPECT_EQ(of(math::fwhm<float>, {0, 0, 0}, from_500(3)), 0);
    // No channel: no band is read, nor any wavelength.
    for (spectral_statistic const statistic : {math::envelope<float>, math::integral<float>, math::fwhm<float>}) {
        auto const out = hspex_test::array_of<float>({-7});
        // Called directly, because `of` would list channel 0 of this pixel.
        statistic(out.get(), pixel_of({5}).get(), {}, {});
        EXPECT_EQ(out->get_data()[0], 0);
    }
}

TEST(band_statistics, take_each_pixel_by_its_own_channels) {
    // 2 pixels of 3 channels; channels 1 and 2 listed.
    auto const source = hspex_test::array_of<float>({1, 2, 4, 10, 20, 40}, 1, 3);
    auto const out = hspex_test::array_of<float>({0, 0});
    // Channel 0 is left out: (2 + 4) / 2 = 3 and (20 + 40) / 2 = 30. The tenfold gap shows if one
    // pixel is read in place of the other.
    math::average<float>(out.get(), source.get(), {1, 2});
    EXPECT_EQ(hspex_test::values_of<float>(*out), (std::vector<float>{3, 30}));
}

// The sums as first written, one pixel at a time, kept to hold the statistics to the same bits.
namespace earlier {

// Infinities become F or -F as well. A NaN fails both comparisons and goes through the cast.
float clamped(long double value) {
    if (value > F) return F;
    if (value < -F) return -F;
    return static_cast<float>(value);
}

// The reference result: `stride` is the number of channels per pixel. An empty list gives a sum of
// 0 and, through 0 / 0, a NaN mean.
std::vector<float> sums(std::vector<float> const& values, std::size_t stride, list const& channels, bool mean) {
    std::vector<float> results;
    for (std::size_t p = 0; p < values.size() / stride; ++p) {
        // The wide type lets F + F - F come back to F, where a float sum would already have become
        // infinite.
        long double sum = 0;
        // Values are added in list order and a repeated channel counts each time; both affect the
        // bits of the result.
        for (auto const c : channels) sum += values[p * stride + c];
        results.push_back(clamped(mean ? sum / static_cast<long double>(channels.size()) : sum));
    }
    return results;
}

}  // namespace earlier

// 4k + 3 pixels of five channels (whole groups of four and a tail) of random bit patterns, values of
// cancelling signs, NaN payloads, infinities, signed zeros, denormals and sums beyond float; lists in order,
// out of order with a repeat, of one channel and of none.
TEST(band_statistics, averages_and_sums_give_the_bits_of_one_pixel_at_a_time) {
    std::vector<float> const edges{std::numeric_limits<float>::quiet_NaN(),
                                   std::bit_cast<float>(0xffc0'beefu),
                                   std::bit_cast<float>(0x7fa0'0001u),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   0.0f,
                                   -0.0f,
                                   std::numeric_limits<float>::denorm_min(),
                                   -1e-40f,
                                   F,
                                   F,
                                   -F,
                                   1.0f,
                                   1e-8f};
    // A fixed seed makes the engine yield the same sequence on every run.
    std::mt19937 random(17);
    std::uniform_real_distribution<float> within(-3.0f, 3.0f);
    std::vector<float> values(edges);
    // Stops at 501 values, which leaves room for the 14 edge values to end the array at exactly 5
    // * 103.
    while (values.size() < 5 * 103 - edges.size())
        values.push_back(values.size() % 2 ? within(random)
                                           : std::bit_cast<float>(static_cast<std::uint32_t>(random())));
    // The second copy starts at channel 1 of pixel 100, so it lies in the tail of three pixels.
    // The shift also puts F, F and -F together in the last pixel, while in the first copy the two
    // F are in different pixels.
    values.insert(values.end(), edges.begin(), edges.end());
    auto const source = hspex_test::array_of<float>(values, 1, 5);
    for (list const& channels : {list{0, 1, 2, 3, 4}, list{4, 1, 1, 3}, list{2}, list{}}) {
        auto const averages = hspex_test::array_of<float>(std::vector<float>(103));
        auto const sums = hspex_test::array_of<float>(std::vector<float>(103));
        math::average<float>(averages.get(), source.get(), channels);
        math::sum<float>(sums.get(), source.get(), channels);
        // Comparing bytes tells 0 from -0 and one NaN payload from another, which a float
        // comparison cannot. A failed ASSERT leaves only this lambda, so the other checks still
        // run.
        auto const expect_same = [](std::vector<float> const& found, std::vector<float> const& expected) {
            ASSERT_EQ(found.size(), expected.size());
            EXPECT_EQ(0, std::memcmp(found.data(), expected.data(), found.size() * sizeof(float)));
        };
        expect_same(hspex_test::values_of<float>(*averages), earlier::sums(values, 5, channels, true));
        expect_same(hspex_test::values_of<float>(*sums), earlier::sums(values, 5, channels, false));
    }
}

}  // namespace
}  // namespace vexlar::computation
