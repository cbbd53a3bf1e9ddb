// Flat fields and the spectral-radiance correction of the Kestrelon module, and the correction's cache.
#include "qmt730_fixture.hpp"

#include <cmath>
#include <functional>

namespace vexlar::mods::kestrelon {
namespace {

using namespace testing;
using grid_array = data::GenericData<std::uint16_t const>;

// A read-only array of columns × rows × channels whose element p × channels + k is value(p, k).
std::shared_ptr<grid_array const> grid(std::uint64_t columns, std::uint64_t rows, std::uint64_t channels,
                                       std::function<std::uint16_t(std::uint64_t, std::uint64_t)> const& value) {
    // create takes the row count before the column count, the reverse of this helper's order. A
    // swap would go unnoticed on 3 × 3 arrays and show only on shapes such as 9 × 1.
    auto const made =
        data::GenericData<std::uint16_t>::create(rows, columns, channels, data::MemoryFactory::host_args());
    for (std::uint64_t p = 0; p < columns * rows; ++p)
        for (std::uint64_t k = 0; k < channels; ++k) made->get_data()[p * channels + k] = value(p, k);
    return std::dynamic_pointer_cast<grid_array const>(made->freeze());
}

// K3's grid: 3 × 3 points of 4 channels.
std::shared_ptr<grid_array const> k3_grid(std::uint16_t level) {
    return grid(3, 3, 4, [level](auto, auto) { return level; });
}

// Returns a copy, so the values stay usable after a temporary pointer that owned the array is
// gone.
std::vector<double> elements(data::GenericData<double> const& array) {
    return std::vector<double>(array.get_data(), array.get_data() + array.length());
}

TEST(QMT730Correction, FlatFieldOfConstantAndOfEqualArrays) {
    auto const module = module_of(gen::k3());
    auto const dark = k3_grid(100);
    // Every element exceeds its dark by 2000, which is also each channel's mean, so every factor
    // is 2000 / 2000 = 1.
    auto const ff = module->calc_ff(dark.get(), k3_grid(2100).get());
    ASSERT_NE(ff, nullptr);
    EXPECT_EQ(ff->getColumns(), 3u);
    EXPECT_EQ(ff->getRows(), 3u);
    EXPECT_EQ(ff->getChannels(), 1u);
    EXPECT_EQ(elements(*ff), std::vector<double>(9, 1.0));

    // With the white equal to the dark the mean excess is 0 and the factor is 0 / 0. NaN differs
    // even from itself, so isnan is needed here instead of a comparison of vectors.
    for (double const factor : elements(*module->calc_ff(dark.get(), k3_grid(100).get())))
        EXPECT_TRUE(std::isnan(factor));
}

TEST(QMT730Correction, FlatFieldWeighsEachChannelByItsMeanExcess) {
    auto const module = module_of(gen::k3());
    // Channel k exceeds its dark by k + 1 everywhere but at point 4, where it exceeds by 10 (k + 1); a point
    // below its dark counts as no excess.
    auto const bright = grid(3, 3, 4, [](std::uint64_t p, std::uint64_t k) {
        // 50 against a dark of 100 counts as 0, not -50, yet the point still belongs to the nine
        // that the mean is divided by.
        if (p == 8) return std::uint16_t{50};
        return static_cast<std::uint16_t>(100 + (p == 4 ? 10 : 1) * (k + 1));
    });
    auto const ff = elements(*module->calc_ff(k3_grid(100).get(), bright.get()));
    // Channel mean: (7 × 1 + 10) (k + 1) / 9 = 17 (k + 1) / 9.
    EXPECT_DOUBLE_EQ(ff[0], static_cast<float>(9.0 / 17));
    // The factor k + 1 cancels in every channel, leaving 10 / (17 / 9) = 90 / 17. The expectation
    // is rounded to float because the result carries single precision, while the comparison allows
    // only a few steps of a double.
    EXPECT_DOUBLE_EQ(ff[4], static_cast<float>(90.0 / 17));
    EXPECT_EQ(ff[8], 0.0);
}

TEST(QMT730Correction, CorrectionOfTheReferences) {
    auto const module = module_of(gen::k3());
    auto const dark = k3_grid(100), white = k3_grid(2100), sprad_dark = k3_grid(100);
    // Point 5 channel 2 does not exceed the radiance frame's dark.
    auto const sprad =
        grid(3, 3, 4, [](std::uint64_t p, std::uint64_t k) -> std::uint16_t { return p == 5 && k == 2 ? 100 : 1100; });
    std::vector<float> spectrum{1, 2, 3, 4};
    auto const correction = module->calc_correction(dark.get(), white.get(), sprad.get(), sprad_dark.get(), spectrum);
    ASSERT_NE(correction, nullptr);
    EXPECT_EQ(correction->getColumns(), 3u);
    EXPECT_EQ(correction->getRows(), 3u);
    EXPECT_EQ(correction->getChannels(), 4u);
    auto const values = elements(*correction);
    // The one sample without excess lowers channel 2's mean to 8000 / 9, so this flat field is not
    // simply 1 and has to be computed. The white's is 1 everywhere and leaves no trace in the
    // expected values.
    auto const ff_sprad = elements(*module->calc_ff(sprad_dark.get(), sprad.get()));
    for (std::uint64_t p = 0; p < 9; ++p) {
        for (std::uint64_t k = 0; k < 4; ++k) {
            // The divisor is 1100 - 100 = 1000. At point 5 channel 2 it would be 0, and the
            // correction must be 0 there, not infinite.
            double const expected = p == 5 && k == 2 ? 0.0 : (k + 1) * ff_sprad[p] / 1000.0;
            EXPECT_NEAR(values[p * 4 + k], expected, 1e-12) << p << k;
        }
    }
}

TEST(QMT730Correction, CacheKeepsItsResultForTheSameLiveArraysOnly) {
    auto const module = module_of(gen::k3());
    auto dark = k3_grid(100), white = k3_grid(2100), sprad = k3_grid(1100);
    auto const sprad_dark = k3_grid(100);
    std::vector<float> spectrum{1, 2, 3, 4}, other{5, 6, 7, 8};
    auto const first = module->calc_correction(dark.get(), white.get(), sprad.get(), sprad_dark.get(), spectrum);
    // The spectrum is not part of what the cache compares: the same four arrays bring back the
    // first result, 1 / 1000, and not the 5 / 1000 that `other` would give.
    auto const again = module->calc_correction(dark.get(), white.get(), sprad.get(), sprad_dark.get(), other);
    EXPECT_EQ(again, first);
    EXPECT_NEAR(again->get_data()[0], 0.001, 1e-12);

    auto const equal_white = k3_grid(2100);
    EXPECT_NE(module->calc_correction(dark.get(), equal_white.get(), sprad.get(), sprad_dark.get(), spectrum), first);

    // Freed arrays and new ones of equal values, wherever the allocator puts them: never the stale result.
    auto const* const old_dark = dark.get();
    // Held to the end of the test, so a new correction cannot take over its address and the
    // inequality below means a new object.
    auto const before = module->calc_correction(dark.get(), white.get(), sprad.get(), sprad_dark.get(), spectrum);
    dark.reset();
    white.reset();
    sprad.reset();
    dark = k3_grid(100);
    white = k3_grid(2100);
    sprad = k3_grid(1100);
    SCOPED_TRACE(dark.get() == old_dark ? "same address" : "other address");
    auto const after = module->calc_correction(dark.get(), white.get(), sprad.get(), sprad_dark.get(), other);
    EXPECT_NE(after, before);
    EXPECT_NEAR(after->get_data()[0], 0.005, 1e-12);
}

TEST(QMT730Correction, ArraysOffTheGridAreRefusedBeforeReading) {
    auto const module = module_of(gen::k3());
    auto const good = k3_grid(100);
    // The 9 × 1 array has the grid's 36 elements, so a check of the length alone would let it
    // through.
    std::vector<std::shared_ptr<grid_array const>> const bad{
        grid(2, 2, 4, [](auto, auto) { return std::uint16_t{1}; }),
        grid(3, 3, 3, [](auto, auto) { return std::uint16_t{1}; }),
        grid(9, 1, 4, [](auto, auto) { return std::uint16_t{1}; }),
        nullptr,
    };
    std::vector<float> spectrum{1, 2, 3, 4};
    for (auto const& array : bad) {
        EXPECT_THROW((void)module->calc_ff(good.get(), array.get()), common::exception_invalid_argument);
        EXPECT_THROW((void)module->calc_ff(array.get(), good.get()), common::exception_invalid_argument);
        // One bad array among three good ones shows that each argument is checked by itself.
        for (int position = 0; position < 4; ++position) {
            std::array<grid_array const*, 4> arrays{good.get(), good.get(), good.get(), good.get()};
            arrays[position] = array.get();
            EXPECT_THROW((void)module->calc_correction(arrays[0], arrays[1], arrays[2], arrays[3], spectrum),
                         common::exception_invalid_argument)
                << position;
        }
    }
    std::vector<float> short_spectrum{1, 2, 3};
    EXPECT_THROW((void)module->calc_correction(good.get(), good.get(), good.get(), good.get(), short_spectrum),
                 common::exception_invalid_argument);
}

}  // namespace
}  // namespace vexlar::mods::kestrelon
