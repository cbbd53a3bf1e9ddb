// The dark-subtracted, reflectance and spectral-radiance cubes: the raw extraction corrected with the references
// and their flag layers merged into the grid points' flag words.
#include "qmt730_pimpl.hpp"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/mods/kestrelon/data_items.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vexlar::mods::kestrelon {
namespace {

namespace names = data::literals;

}  // namespace

void QMT730::cubalize_ds(measurement_ptr& measurement, reference dark, reference) const {
    pimpl const& m = *impl;
    calcPan(measurement, true);
    auto const* const dark_cube = m.reference_array(dark, "dark", names::cube_name);
    auto const frame = m.spectral_frame(*measurement);
    if (!dark_cube || !frame) return;
    std::uint64_t const channels = m.channel_count;
    auto const cube = data::GenericData<std::uint16_t>::create(m.spec_resolution_y, m.spec_resolution_x, channels,
                                                               memory_kind(1));
    auto const info = data::GenericData<std::uint16_t>::create(m.spec_resolution_y, m.spec_resolution_x, 1,
                                                               memory_kind(1));
    std::uint32_t count = 0;
    {
        std::lock_guard const lock(m.processing_mutex);
        count = m.extract(*frame, m.overillumination_threshold);
        m.merge_flags(*this, dark, 8);
        std::uint16_t const* const darks = dark_cube->get_data();
        std::uint16_t* const values = cube->get_data();
        std::uint16_t* const words = info->get_data();
        for_each_grid_point(*this, m, [&](std::uint64_t q, std::uint64_t s) {
            std::uint16_t flags = m.pixel_info[s];
            for (std::uint64_t k = 0; k < channels; ++k) {
                double const d = m.cube_spectra[s * channels + k] - darks[q + k];
                if (d < 0) {
                    values[q + k] = 0;
                    flags |= 8;
                } else {
                    values[q + k] = d > 65535 ? 65535 : static_cast<std::uint16_t>(d + 0.5);
                }
            }
            words[q / channels] = flags;
        });
    }
    assign_cube(measurement, names::cube_name, data::CaptureMode::Cube_DarkSubtract, m.exposed_bit_depth, cube, info);
    m.store_flags(*measurement, *info, count);
}

}  // namespace vexlar::mods::kestrelon
