// Reference processing: what a dark, white or spectral-radiance reference becomes before the modes use it;
// distance references go to the distance calibration.
#include "baltora1_pimpl.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/StringData.h"
#include "vexlar/mods/baltora/baltora1.hpp"
#include "vexlar/mods/radiance_spectrum.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace vexlar::mods::baltora {

namespace {

// The cube as an array of T; null, with the debug line of a failed conversion, when it holds another type.
template <class T>
data::GenericData<T const> const* probe(data::IGenericData const* array) {
    // The cast checks the element type at run time. A null array casts to null too, so a missing
    // cube ends in the same debug line and null result as one of another type.
    auto const* const typed = dynamic_cast<data::GenericData<T const> const*>(array);
    if (!typed) log_debug("loaded cube has wrong format for pointer conversion(Baltora1::get_measurement_raw_ptr)");
    return typed;
}

// The mean level of a cube's elements on the 16-bit scale (8-bit counts sixteen-fold), truncated; 0 when empty.
template <class T>
std::uint64_t mean_level(data::GenericData<T const> const& cube, std::uint64_t scale) {
    if (cube.length() == 0) return 0;
    auto const* const first = cube.get_data();
    // The 64-bit start value makes the whole sum run in 64 bits; with a plain 0 it would add up in
    // int and could overflow on a large cube.
    std::uint64_t const sum = std::accumulate(first, first + cube.length(), std::uint64_t{0});
    // Multiplying before dividing keeps the fraction: 8-bit counts 100 and 101 give 201 * 16 / 2 =
    // 1608, where dividing first would give 1600.
    return sum * scale / cube.length();
}

}  // namespace

bool Baltora1::processCalibration(measurement_ptr& measurement, data::CalibrationType::CalibrationType type,
                                  reference distance) const {
    try {
        switch (type) {
        case data::CalibrationType::SpectralRadiance: return impl->processCalibration_sprad(measurement);
        case data::CalibrationType::Distance: return impl->processCalibration_distance(measurement);
        case data::CalibrationType::Dark: return impl->processCalibration_dark(*this, measurement, distance);
        case data::CalibrationType::White:
            // A white is made into a cube without a check of its level. No result is taken from
            // cubalize_raw, so has_cube tells whether it worked.
            cubalize_raw(measurement, distance);
            if (measurement->has_cube()) return true;
            log_error(translate("Internal error while setting white."), log_channel);
            return false;
        }
        // Each case above returns, so this is reached by a type outside the four. Thrown inside
        // the try, it is logged and rethrown like other failures.
        throw common::exception_enum_not_handled(translate("enum not handled exception"), 1);
    } catch (...) {
        common::exception_handler(translate("Failed to process calibration."), common::level::error, false,
                                  log_channel);
        throw;
    }
}

bool Baltora1::pimpl::processCalibration_dark(Baltora1 const& module, measurement_ptr& measurement,
                                              data::Measurement const* distance) const {
    module.cubalize_raw(measurement, distance);
    auto const* const array = get_measurement_raw_ptr(*measurement, "cube");
    std::uint64_t mean = 0;
    // The 16-bit type is tried first, so an 8-bit cube leaves one failed-conversion debug line and
    // still succeeds.
    if (auto const* const wide = probe<std::uint16_t>(array)) {
        mean = mean_level(*wide, 1);
    } else if (auto const* const narrow = probe<std::uint8_t>(array)) {
        mean = mean_level(*narrow, 16);
    } else {
        log_warning("loaded cube has unknown format (Baltora1::processCalibration_dark)");
        throw common::exception_invalid_state(translate("invalid state exception"), 1);
    }
    // A dark that is too bright is flagged, not refused: the result is still true. A mean equal to
    // maxMeanDark passes; an 8-bit mean of 10 is compared as 160.
    if (mean > maxMeanDark) {
        log_warning(translate("Poor dark, too many high counts detected."), log_channel);
        // An earlier flag is removed first, so the item carries the mean of this run.
        measurement->del_Data("Flag_DataIsOverilluminated");
        measurement->addDataElement("Flag_DataIsOverilluminated",
                                    {std::make_shared<data::StringData>(std::to_string(mean))});
    }
    return true;
}

bool Baltora1::pimpl::processCalibration_sprad(measurement_ptr& measurement) const {
    auto const& items = measurement->getData();
    auto const recorded = items.find("SpRadCal2");
    auto const spectrum = recorded == items.end() || recorded->second.empty()
                              ? nullptr
                              : std::dynamic_pointer_cast<data::PointSpectrumData const>(recorded->second.front());
    // Without a usable SpRadCal2 there is nothing to resample; the reference then passes if it
    // already has an SpRadCal item.
    if (!spectrum) return items.contains("SpRadCal");
    return resample_radiance_spectrum(*measurement, *spectrum, *calibration.get_wavelengths());
}

}  // namespace vexlar::mods::baltora
