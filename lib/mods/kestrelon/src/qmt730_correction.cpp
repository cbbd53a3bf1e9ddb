// Flat fields and the spectral-radiance correction that the radiance cube applies.
#include "qmt730_pimpl.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/GenericData.h"

#include <cstdint>
#include <vector>

namespace vexlar::mods::kestrelon {
namespace {

using grid_array = data::GenericData<std::uint16_t const>;

// Refuses what the loops below would read out of bounds or out of step with the grid.
void require_grid_shape(QMT730::pimpl const& m, grid_array const* array, char const* what) {
    // The null test has to stay first: the getters after it dereference the array, and || stops at
    // the first failure.
    if (!array || array->getColumns() != m.spec_resolution_x || array->getRows() != m.spec_resolution_y ||
        array->getChannels() != m.channel_count || !array->get_data())
        throw common::exception_invalid_argument(
            to_wmsg(std::string("The ") + what + " array does not cover the spectral grid."), 1);
}

// The excess of bright over dark, 0 where bright does not exceed dark.
std::int32_t excess(std::uint16_t bright, std::uint16_t dark) {
    // For example 500 over 120 gives 380, while 100 over 120 gives 0 and not -20.
    return bright > dark ? std::int32_t{bright} - std::int32_t{dark} : 0;
}

}  // namespace

// Averages the excess of each channel over the grid, then gives each point the mean ratio of its
// own excess to those averages. A point of average brightness gets 1: with one channel and two
// points of excess 100 and 300 the average is 200 and the factors are 0.5 and 1.5.
std::shared_ptr<data::GenericData<double>> QMT730::calc_ff(grid_array const* dark, grid_array const* bright) const {
    pimpl const& m = *impl;
    require_grid_shape(m, dark, "dark");
    require_grid_shape(m, bright, "bright");
    // Widened before multiplying, so that the product is formed in 64 bits.
    std::uint64_t const points = std::uint64_t{m.spec_resolution_x} * m.spec_resolution_y;
    std::uint64_t const channels = m.channel_count;
    auto const factors = data::GenericData<double>::create(m.spec_resolution_y, m.spec_resolution_x, 1, memory_kind(0));
    std::uint16_t const* const low = dark->get_data();
    std::uint16_t const* const high = bright->get_data();

    std::vector<double> mean(channels, 0.0);
    for (std::uint64_t p = 0; p < points; ++p)
        for (std::uint64_t k = 0; k < channels; ++k) mean[k] += excess(high[p * channels + k], low[p * channels + k]);
    for (double& value : mean) value = value / m.spec_resolution_x / m.spec_resolution_y;

    double* const out = factors->get_data();
    for (std::uint64_t p = 0; p < points; ++p) {
        // A channel without excess at any point has the average 0, so its term is 0/0 and turns
        // the factor of every point into NaN.
        double sum = 0;
        for (std::uint64_t k = 0; k < channels; ++k)
            sum += excess(high[p * channels + k], low[p * channels + k]) / mean[k];
        // Goes through float, so the stored double carries float precision only.
        out[p] = static_cast<float>(sum / static_cast<double>(channels));
    }
    return factors;
}

// Builds one factor per element that turns dark-subtracted counts into spectral radiance, or
// returns the cached factors when dark, white and sprad are the same arrays as last time. Each
// array must match the grid and the spectrum the channel count, otherwise it throws before looking
// at the cache.
std::shared_ptr<data::GenericData<double>> QMT730::calc_correction(grid_array const* dark, grid_array const* white,
                                                                   grid_array const* sprad, grid_array const* spradDark,
                                                                   std::vector<float>& spectrum) const {
    pimpl const& m = *impl;
    require_grid_shape(m, dark, "dark");
    require_grid_shape(m, white, "white");
    require_grid_shape(m, sprad, "spectral radiance");
    require_grid_shape(m, spradDark, "spectral radiance dark");
    if (spectrum.size() != m.channel_count)
        throw common::exception_invalid_argument(to_wmsg("The radiance spectrum needs one value per channel."), 1);

    pimpl::processing_lock const lock(m.processing_mutex);
    std::array<grid_array const*, 3> const arrays{dark, white, sprad};
    bool hit = m.correction != nullptr;
    // The keys are weak, so the cache keeps no reference alive. An expired key locks to null and
    // cannot equal an array that passed the checks above, even if a new array reuses the old
    // address.
    for (std::size_t i = 0; i < arrays.size(); ++i) hit = hit && m.correction_keys[i].lock().get() == arrays[i];
    if (hit) return m.correction;

    std::uint64_t const points = std::uint64_t{m.spec_resolution_x} * m.spec_resolution_y;
    std::uint64_t const channels = m.channel_count;
    auto const correction = data::GenericData<double>::create(get_specTransformedSizeY(), get_specTransformedSizeX(),
                                                              channels, memory_kind(0));
    auto const flat_white = calc_ff(dark, white);
    auto const flat_sprad = calc_ff(spradDark, sprad);
    double const* const white_factor = flat_white->get_data();
    double const* const sprad_factor = flat_sprad->get_data();
    std::uint16_t const* const radiance = sprad->get_data();
    std::uint16_t const* const radiance_dark = spradDark->get_data();
    double* const out = correction->get_data();
    for (std::uint64_t p = 0; p < points; ++p) {
        for (std::uint64_t k = 0; k < channels; ++k) {
            std::uint64_t const e = p * channels + k;
            // The difference is signed here, unlike in excess(), so radiance below its dark gives
            // a negative denominator, which the next line turns into the factor 0.
            double const denominator = (std::int32_t{radiance[e]} - std::int32_t{radiance_dark[e]}) * white_factor[p];
            // With radiance 1200 over dark 200 and a white factor of 1.25 the denominator is 1250;
            // a spectrum value of 2.5 and a sprad factor of 1 then give 0.002.
            out[e] = denominator < 0.000001 ? 0.0 : spectrum[k] * sprad_factor[p] / denominator;
        }
    }
    // Cached only when complete: a failure above leaves the previous keys with their own result.
    for (std::size_t i = 0; i < arrays.size(); ++i) m.correction_keys[i] = arrays[i]->weak_from_this();
    m.correction = correction;
    return correction;
}

}  // namespace vexlar::mods::kestrelon
