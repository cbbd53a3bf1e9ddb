// Judging and preparing references (dark, white, spectral radiance) and the exposure measures of a raw frame.
#include "qmt730_pimpl.hpp"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/StringData.h"
#include "vexlar/mods/kestrelon/data_items.hpp"
#include "vexlar/mods/radiance_spectrum.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vexlar::mods::kestrelon {
namespace {

namespace names = data::literals;
using grid_array = QMT730::pimpl::grid_array;

// The raw cube array of "cube" after the raw assembly, or null with "Unknown format." for another kind of item.
// The caller has made sure there is a "cube".
grid_array const* raw_cube_array(data::Measurement const& measurement) {
    auto const item =
        std::dynamic_pointer_cast<data::ProcDataGen const>(measurement.getData().at(names::cube_name).front());
    auto const cube = item ? item->get_const_cube() : nullptr;
    auto const* const array = cube ? dynamic_cast<grid_array const*>(cube->data.get()) : nullptr;
    if (array == nullptr || array->get_data() == nullptr) log_error(translate("Unknown format."), log_channel);
    return array;
}

// The list is tested as well as the entry, because `raw_cube_array` takes its first item
// unconditionally.
bool holds_cube(data::Measurement const& measurement) {
    auto const found = measurement.getData().find(names::cube_name);
    return found != measurement.getData().end() && !found->second.empty();
}

}  // namespace

// False means that the reference could not be prepared at all. A poor dark or white still returns
// true and is told apart only by its warnings and the over-illumination flag.
bool QMT730::processCalibration(measurement_ptr& measurement, data::CalibrationType::CalibrationType type,
                                reference) const {
    pimpl const& m = *impl;
    std::uint64_t const points = std::uint64_t{m.spec_resolution_x} * m.spec_resolution_y;
    std::uint64_t const channels = m.channel_count;
    switch (type) {
    case data::CalibrationType::Dark: {
        // The old cube goes first, so that a cube found after the assembly is certain to come from
        // this frame: the assembly leaves none when the raw frame is missing.
        measurement->del_Data(names::cube_name);
        cubalize_raw_internal(measurement, m.dark_oi_count);
        if (measurement->has_tag(names::overillumination_flag_name))
            log_warning(translate("Dark is a bad measurement. You should not use it as calibration reference."),
                        log_channel);
        if (!holds_cube(*measurement)) {
            log_error(translate("Internal error with setting dark."), log_channel);
            return false;
        }
        log_debug("checking dark criteria");
        auto const* const array = raw_cube_array(*measurement);
        if (array == nullptr) return false;
        // An empty grid has no mean, and the divisions below would be by zero.
        if (points == 0 || channels == 0) return true;
        std::uint64_t sum = 0;
        std::uint16_t const* const values = array->get_data();
        for (std::uint64_t e = 0; e < points * channels; ++e) sum += values[e];
        // Dividing step by step in integers gives the same as one division by the product. A 100 ×
        // 100 grid with 125 channels and a sum of 13000000 gives 130000, 1300 and then 10, so a
        // limit of 10 still passes.
        std::uint64_t const mean = sum / m.spec_resolution_x / m.spec_resolution_y / channels;
        if (mean > m.max_mean_dark) {
            log_warning(translate("Poor dark, too many high counts detected."), log_channel);
            add_string_data(measurement.get(), names::overillumination_flag_name, std::to_string(mean));
        }
        return true;
    }
    case data::CalibrationType::White: {
        measurement->del_Data(names::cube_name);
        // White is judged with the general over-illumination threshold, unlike dark.
        cubalize_raw(measurement, nullptr);
        if (measurement->has_tag(names::overillumination_flag_name))
            log_warning(translate("White is a bad measurement. You should not use it as calibration reference."),
                        log_channel);
        if (!holds_cube(*measurement)) {
            log_error(translate("Internal error with setting white."), log_channel);
            return false;
        }
        auto const* const array = raw_cube_array(*measurement);
        if (array == nullptr) return false;
        // Without grid points the means below would divide by zero.
        if (points == 0) return true;
        std::vector<std::uint64_t> sums(channels, 0), squares(channels, 0);
        std::uint16_t const* const values = array->get_data();
        for (std::uint64_t p = 0; p < points; ++p) {
            for (std::uint64_t k = 0; k < channels; ++k) {
                // Widened before squaring: the square of a 16-bit value can exceed a signed 32-bit
                // int, to which the product would otherwise be promoted.
                std::uint64_t const v = values[p * channels + k];
                sums[k] += v;
                squares[k] += v * v;
            }
        }
        double const n = static_cast<double>(points);
        std::uint8_t failing = 0;
        for (std::uint64_t k = 0; k < channels; ++k) {
            double const mean = static_cast<double>(sums[k]) / n;
            // The mean of the squares less the square of the mean is the variance, and the limit
            // applies to it without a root. Values 100 and 104 have the mean 102 and give 10408 −
            // 10404 = 4.
            if (static_cast<double>(squares[k]) / n - mean * mean > m.max_std_white) {
                log_warning(translate("Poor white, too high standard deviation detected."), log_channel);
                ++failing;
            }
        }
        // Up to `calib_exceptions_count` channels may fail without consequence beyond their
        // warnings: with 3 allowed, the fourth marks the white.
        if (failing > m.calib_exceptions_count) {
            log_warning(translate("Error count for failures exceeded. Marking white as poor."), log_channel);
            add_string_data(measurement.get(), names::overillumination_flag_name, std::to_string(failing));
        }
        return true;
    }
    // No cube is assembled for this kind. It needs either a recorded spectrum, which is resampled
    // to the module's wavelengths, or the result of an earlier resampling, and fails without both.
    case data::CalibrationType::SpectralRadiance: {
        auto const recorded =
            extract_container_ptr<data::PointSpectrumData>(measurement.get(), "sprad spectrum", "SpRadCal2");
        // A reference resampled earlier keeps its spectrum.
        if (!recorded) return measurement->has_tag("SpRadCal");
        return resample_radiance_spectrum(*measurement, *recorded, *m.wavelengths);
    }
    default: return true;
    }
}

// Assembles the raw cube and measures it. A deviation of −1 with a fraction of 0 tells the caller
// that there was nothing to measure.
data::AutoExposureMetrics QMT730::calcExposureMetrics(measurement_ptr& measurement) const {
    pimpl const& m = *impl;
    cubalize_raw(measurement, nullptr);
    data::AutoExposureMetrics constexpr ignored{-1.0, 0.0};
    auto const* const array = holds_cube(*measurement) ? extract_cube_ptr(measurement.get(), "raw cube") : nullptr;
    std::uint64_t sum = 0, samples = 0;
    // The length has to match the grid exactly, since the loops below compute their positions from
    // the calibration's extents and not from the array's.
    if (array != nullptr &&
        array->length() == std::uint64_t{m.spec_resolution_x} * m.spec_resolution_y * m.channel_count) {
        std::uint64_t const channels = m.channel_count;
        std::uint16_t const* const values = array->get_data();
        // Every fifth position in both directions is enough for a mean: a 50 × 40 grid gives 10 ×
        // 8 = 80 samples. Positions are plain pixel numbers in memory, without the cube geometry's
        // mapping, which changes nothing about their being in range.
        for (std::uint64_t x = 0; x < m.spec_resolution_x; x += 5) {
            for (std::uint64_t y = 0; y < m.spec_resolution_y; y += 5) {
                std::uint16_t const* const pixel = values + (x * m.spec_resolution_y + y) * channels;
                // The brightest channel stands for the pixel. Without channels there is no maximum
                // to dereference, so the sample counts as 0.
                sum += channels == 0 ? 0 : *std::max_element(pixel, pixel + channels);
                ++samples;
            }
        }
    }
    // Reached for a missing cube, for one of other extents and for an empty grid alike, and it
    // keeps the division below from being by zero.
    if (samples == 0) {
        log_error(translate("Calculate exposure metrics failed, no image found."), log_channel);
        return ignored;
    }
    data::AutoExposureMetrics metrics;
    // The mean peak relative to a fixed level: 1842.75 counts give 1.0, 3685.5 give 2.0.
    metrics.intensityDeviation = static_cast<double>(sum) / static_cast<double>(samples) / 1842.75;
    // The flag exists only when the count went beyond the permitted number, so without it the
    // fraction keeps its initial value.
    auto const flag = measurement->getData().find(names::overillumination_flag_name);
    if (flag != measurement->getData().end() && !flag->second.empty()) {
        if (auto const text = std::dynamic_pointer_cast<data::StringData const>(flag->second.front())) {
            auto const count = std::strtoull(text->get_text().c_str(), nullptr, 10);
            metrics.overExposureFraction = static_cast<double>(count) / static_cast<double>(samples);
        }
    }
    return metrics;
}

}  // namespace vexlar::mods::kestrelon
