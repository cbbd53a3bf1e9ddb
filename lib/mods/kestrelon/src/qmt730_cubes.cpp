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

// The reflectance of one element in 1/10000, with the flags it earns: 8 when the spectrum does not exceed its
// dark, 16 when the white does not exceed its dark, 32 when the result is clipped at 65535.
std::uint16_t reflectance(double value, double dark, double white, double white_dark, std::uint16_t white_at_dark,
                          std::uint16_t& flags) {
    // Handled apart because the quotient has no meaning here: the caller's substitute is returned
    // with flag 16 alone, whatever the value is.
    if (white == white_dark) {
        flags |= 16;
        return white_at_dark;
    }
    // Stays 0 for a value at or below its dark, so the reflectance becomes 0 and flag 8 tells why.
    double num = 0;
    if (value > dark)
        num = value - dark;
    else
        flags |= 8;
    // Keeps the division defined when the white lies below its dark. Even an excess of 1 then
    // gives 10000 / 0.00001, about 1e9, which is clipped below, so the element earns both 16 and
    // 32.
    double den = 0.00001;
    if (white > white_dark)
        den = white - white_dark;
    else
        flags |= 16;
    // Value 1100 over dark 100 and white 2100 over white dark 100 give 10000 * 1000 / 2000 = 5000,
    // a reflectance of one half.
    double const r = 10000 * num / den;
    // Rounded half away from zero it exceeds 65535 exactly when it reaches 65535.5: no call per element.
    if (r >= 65535.5) {
        flags |= 32;
        return 65535;
    }
    if (r < 0) return 0;
    // Between 65535 and 65535.5 rounding gives 65535 anyway, so no clip flag is set.
    if (r > 65535) return 65535;
    return static_cast<std::uint16_t>(r + 0.5);
}

}  // namespace

// Subtracts the dark cube from the extracted spectra, element by element. The pan image comes
// first, so it is added even when the dark or the spectral frame is absent and the method ends
// without a cube.
void QMT730::cubalize_ds(measurement_ptr& measurement, reference dark, reference) const {
    pimpl const& m = *impl;
    calcPan(measurement, true);
    auto const* const dark_cube = m.reference_array(dark, "dark", names::cube_name);
    auto const frame = m.spectral_frame(*measurement);
    if (!dark_cube || !frame) return;
    std::uint64_t const channels = m.channel_count;
    auto const cube =
        data::GenericData<std::uint16_t>::create(m.spec_resolution_y, m.spec_resolution_x, channels, memory_kind(1));
    auto const info =
        data::GenericData<std::uint16_t>::create(m.spec_resolution_y, m.spec_resolution_x, 1, memory_kind(1));
    std::uint32_t count = 0;
    {
        // The extraction buffers belong to the module and are shared by its measurements, so one
        // lock spans filling them, merging the flags and copying the result out. Released earlier,
        // another measurement could overwrite the spectra during the loop.
        pimpl::processing_lock const lock(m.processing_mutex);
        count = m.extract(*frame, m.overillumination_threshold);
        m.merge_flags(*this, dark, 8);
        std::uint16_t const* const darks = dark_cube->get_data();
        std::uint16_t* const values = cube->get_data();
        std::uint16_t* const words = info->get_data();
        // s counts points in the extraction buffers, while q is the offset of the point's first
        // channel in the cube. Hence spectra start at s * channels, and the point's flag word sits
        // at q / channels.
        for_each_grid_point(*this, m, [&](std::uint64_t q, std::uint64_t s) {
            std::uint16_t flags = m.pixel_info[s];
            for (std::uint64_t k = 0; k < channels; ++k) {
                double const d = m.cube_spectra[s * channels + k] - darks[q + k];
                // Only a value strictly below its dark is flagged; one equal to it gives a plain
                // 0.
                if (d < 0) {
                    values[q + k] = 0;
                    flags |= 8;
                } else {
                    // Rounds to the nearest count, 1200.6 to 1201. The cap comes first because
                    // converting a double beyond the 16-bit range is undefined.
                    values[q + k] = d > 65535 ? 65535 : static_cast<std::uint16_t>(d + 0.5);
                }
            }
            words[q / channels] = flags;
        });
    }
    // Needs no lock, since cube and info are local to this call.
    assign_cube(measurement, names::cube_name, data::CaptureMode::Cube_DarkSubtract, m.exposed_bit_depth, cube, info);
    m.store_flags(*measurement, *info, count);
}

// Divides the dark-subtracted spectra by the dark-subtracted white. whiteDark may be null; the
// dark then serves for both subtractions.
void QMT730::cubalize_ref(measurement_ptr& measurement, reference dark, reference white, reference whiteDark,
                          reference) const {
    pimpl const& m = *impl;
    log_debug(std::string("using white's dark: ") + (whiteDark != nullptr ? "1" : "0"));
    log_debug("start cubalize ref");
    calcPan(measurement, true);
    auto const* const dark_cube = m.reference_array(dark, "dark", names::cube_name);
    auto const* const white_dark_cube =
        whiteDark != nullptr ? m.reference_array(whiteDark, "white's dark", names::cube_name) : dark_cube;
    auto const* const white_cube = m.reference_array(white, "white", names::cube_name);
    auto const frame = m.spectral_frame(*measurement);
    if (!dark_cube || !white_dark_cube || !white_cube || !frame) return;
    std::uint64_t const channels = m.channel_count;
    std::uint64_t const columns = get_specTransformedSizeX(), rows = get_specTransformedSizeY();
    auto const cube = data::GenericData<std::uint16_t>::create(rows, columns, channels, memory_kind(2));
    auto const info = data::GenericData<std::uint16_t>::create(rows, columns, 1, memory_kind(2));
    std::uint32_t count = 0;
    {
        pimpl::processing_lock const lock(m.processing_mutex);
        count = m.extract(*frame, m.overillumination_threshold);
        // Without its own dark the white was taken against the dark, whose faults then touch both.
        m.merge_flags(*this, dark, whiteDark != nullptr ? 8 : 24);
        // 16 is the bit that the 24 above already contains (8 + 16), so this call is needed only
        // for a separate dark.
        if (whiteDark != nullptr) m.merge_flags(*this, whiteDark, 16);
        m.merge_flags(*this, white, 4);
        std::uint16_t const* const darks = dark_cube->get_data();
        std::uint16_t const* const whites = white_cube->get_data();
        std::uint16_t const* const white_darks = white_dark_cube->get_data();
        std::uint16_t* const values = cube->get_data();
        std::uint16_t* const words = info->get_data();
        for_each_grid_point(*this, m, [&](std::uint64_t q, std::uint64_t s) {
            std::uint16_t flags = m.pixel_info[s];
            for (std::uint64_t k = 0; k < channels; ++k) {
                std::uint64_t const e = q + k;
                // flags is passed by reference and gathers bits over the channels, so a single
                // clipped channel marks the whole point. An element whose white equals its dark
                // receives the overillumination threshold as its value.
                values[e] = reflectance(m.cube_spectra[s * channels + k], darks[e], whites[e], white_darks[e],
                                        m.overillumination_threshold, flags);
            }
            words[q / channels] = flags;
        });
    }
    // The depth is 16 rather than the camera's, because the scaled reflectance uses the full range
    // up to 65535.
    assign_cube(measurement, names::cube_name, data::CaptureMode::Cube_Reflectance, 16, cube, info);
    m.store_flags(*measurement, *info, count);
    log_debug("end cubalize ref");
}

// Computes (value - dark) * correction * exposure ratio for each element as a float. Unlike the
// other cubes it also needs sprad, which carries the radiance array, its dark and the reference
// spectrum.
void QMT730::cubalize_sprad(measurement_ptr& measurement, reference dark, reference white, reference sprad,
                            reference) const {
    pimpl const& m = *impl;
    log_debug("start cubalize sprad");
    calcPan(measurement, true);
    auto const* const dark_cube = m.reference_array(dark, "dark", names::cube_name);
    auto const* const white_cube = m.reference_array(white, "white", names::cube_name);
    if (!dark_cube || !white_cube) return;
    auto const* const radiance = m.reference_array(sprad, "sprad", "SpRad");
    auto const* const radiance_dark = m.reference_array(sprad, "sprad's dark", "SpRadDark");
    // A null sprad leaves the spectrum null, which ends the method at the check below, before
    // sprad is dereferenced for its integration time.
    auto const spectrum = sprad != nullptr
                              ? extract_container_ptr<data::PointSpectrumData>(sprad, "sprad spectrum", "SpRadCal")
                              : nullptr;
    // Checks the channel count here so that a mismatch is logged and the cube skipped;
    // calc_correction would throw on it.
    if (!spectrum || spectrum->get_values().size() != m.channel_count || !radiance || !radiance_dark) {
        log_error(translate("Corrupted spectral radiance."), log_channel);
        return;
    }
    // A copy, because calc_correction takes its spectrum by non-const reference.
    std::vector<float> values = spectrum->get_values();
    // Takes the processing lock itself, so it runs before this mode takes it.
    auto const correction = calc_correction(dark_cube, white_cube, radiance, radiance_dark, values);

    std::uint64_t const channels = m.channel_count;
    std::uint64_t const columns = get_specTransformedSizeX(), rows = get_specTransformedSizeY();
    auto const cube = data::GenericData<float>::create(rows, columns, channels, memory_kind(1));
    auto const info = data::GenericData<std::uint16_t>::create(rows, columns, 1, memory_kind(1));
    auto const frame = m.spectral_frame(*measurement);
    if (!frame) return;
    std::uint32_t count = 0;
    {
        pimpl::processing_lock const lock(m.processing_mutex);
        count = m.extract(*frame, m.overillumination_threshold);
        m.merge_flags(*this, dark, 8);
        m.merge_flags(*this, white, 4);
        // Makes up for different exposures: a radiance reference taken at 20 and a measurement at
        // 10 give 2, since half the exposure collects about half the counts.
        double const factor = sprad->get_integrationTime() / measurement->get_integrationTime();
        // The limit is held as a double so that the product is clamped before the cast; a double
        // beyond the range of float has no defined conversion.
        double constexpr largest = std::numeric_limits<float>::max();
        std::uint16_t const* const darks = dark_cube->get_data();
        double const* const corrections = correction->get_data();
        float* const out = cube->get_data();
        std::uint16_t* const words = info->get_data();
        for_each_grid_point(*this, m, [&](std::uint64_t q, std::uint64_t s) {
            std::uint16_t flags = m.pixel_info[s];
            for (std::uint64_t k = 0; k < channels; ++k) {
                std::uint64_t const e = q + k;
                double const v = m.cube_spectra[s * channels + k];
                double a = 0;
                // Here a value equal to its dark is flagged too. Value 1500 over dark 500 with
                // correction 0.002 and factor 2 gives 1000 * 0.002 * 2 = 4.
                if (v > darks[e])
                    a = v - darks[e];
                else
                    flags |= 8;
                // NaN (a flat field of 0/0) passes the clamp unchanged.
                out[e] = static_cast<float>(std::clamp(a * corrections[e] * factor, -largest, largest));
            }
            words[q / channels] = flags;
        });
    }
    assign_cube(measurement, names::cube_name, data::CaptureMode::Cube_SpectralRadiance, 32, cube, info);
    m.store_flags(*measurement, *info, count);
    log_debug(translate("end cubalize sprad"), log_channel);
}

}  // namespace vexlar::mods::kestrelon
