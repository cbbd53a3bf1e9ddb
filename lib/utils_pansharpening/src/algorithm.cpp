/*
 * Maps a channel selection to cube channel indices and builds the result object. Each selected
 * value picks the channel with the nearest wavelength, and the indices come back ascending and
 * distinct, which later steps rely on. The result carries raw cube and pan pointers beside
 * optional owners.
 */
#include "vexlar/pansharpening/algorithm.hpp"

#include "vexlar/common/range_selection.hpp"

#include <algorithm>
#include <cstdlib>

namespace vexlar::pansharpening {

IPanSharpeningAlgorithm::return_t::return_t(data::IGenericData const* cube, data::IGenericData const* pan,
                                            double cube_scale, double pan_shrink,
                                            std::shared_ptr<data::IGenericData const> cube_owner,
                                            std::shared_ptr<data::IGenericData const> pan_owner,
                                            std::vector<std::string> channel_names)
    : cube(cube),
      pan(pan),
      cube_scale(cube_scale),
      pan_shrink(pan_shrink),
      cube_owner(std::move(cube_owner)),
      pan_owner(std::move(pan_owner)),
      channel_names(std::move(channel_names)) {}

IPanSharpeningAlgorithm::~IPanSharpeningAlgorithm() = default;

std::vector<std::uint32_t> parseSelection(std::string const& selection, std::vector<std::uint32_t> const& wavelengths) {
    std::vector<std::uint32_t> taken;
    if (selection.empty()) return taken;
    common::range_selection const selected(selection, 10000);
    if (wavelengths.empty()) return taken;
    std::uint32_t const lowest = selected.lowest();
    std::uint32_t const highest = selected.highest();
    for (std::uint32_t const value : selected.get_selection()) {
        std::size_t nearest = 0;
        // Widening to signed 64 bits keeps the difference from wrapping when the wavelength is
        // below the selected value.
        std::int64_t nearest_distance = std::llabs(std::int64_t{wavelengths[0]} - value);
        for (std::size_t j = 1; j < wavelengths.size(); ++j) {
            std::int64_t const distance = std::llabs(std::int64_t{wavelengths[j]} - value);
            // The strict comparison lets the first of two equally near channels win: 505 between
            // 500 and 510 takes 500.
            if (distance < nearest_distance) {
                nearest = j;
                nearest_distance = distance;
            }
        }
        std::uint32_t const wavelength = wavelengths[nearest];
        // A single value takes its nearest channel however far away; with a range, a nearest
        // channel outside its bounds is dropped.
        if (lowest == highest || (wavelength >= lowest && wavelength <= highest))
            taken.push_back(static_cast<std::uint32_t>(nearest));
    }
    std::ranges::sort(taken);
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    return taken;
}

}  // namespace vexlar::pansharpening
