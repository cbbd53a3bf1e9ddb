#pragma once
// The radiometric reference spectrum of a spectral-radiance reference, as the product modules prepare it.
#include <cstdint>
#include <vector>

namespace vexlar::data {
class Measurement;
class PointSpectrumData;
}  // namespace vexlar::data

namespace vexlar::mods {

// Fits a spline through the recorded spectrum (its wavelengths against its values) and stores its values at
// `wavelengths` as "SpRadCal", with the recording's exposure time and load level. False with an error line, the
// measurement unchanged, when the recording has fewer wavelengths than values or fewer than two distinct ones
// (the spline scales its abscissas by their range).
[[nodiscard]] bool resample_radiance_spectrum(data::Measurement& measurement, data::PointSpectrumData const& recorded,
                                              std::vector<std::uint32_t> const& wavelengths);

}  // namespace vexlar::mods
