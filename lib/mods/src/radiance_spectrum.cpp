/*
 * Brings a recorded calibration spectrum onto other wavelengths: it fits a spline through the
 * samples, evaluates it at each wanted wavelength and stores the result in the measurement as
 * SpRadCal, with the exposure time and load level of the recording. The input is checked before
 * anything changes, so a false return leaves the measurement as it was.
 */
#include "vexlar/mods/radiance_spectrum.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/common/numeric.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/PointSpectrumData.h"

#include <Eigen/Core>

#include <memory>
#include <set>

namespace vexlar::mods {

bool resample_radiance_spectrum(data::Measurement& measurement, data::PointSpectrumData const& recorded,
                                std::vector<std::uint32_t> const& wavelengths) {
    auto const& recorded_wavelengths = recorded.get_wavelengths();
    auto const& values = recorded.get_values();
    // The size test must come first, because the set reads as many wavelengths as there are
    // values. Surplus wavelengths are ignored, and repeated ones count once, so samples at 500 and
    // 500 are refused.
    if (recorded_wavelengths.size() < values.size() ||
        std::set<std::uint32_t>(recorded_wavelengths.begin(), recorded_wavelengths.begin() + values.size()).size() <
            2) {
        log_error(translate("The recorded calibration spectrum needs two distinct wavelengths."), "hspex_libs");
        return false;
    }
    Eigen::VectorXd x(static_cast<Eigen::Index>(values.size()));
    Eigen::VectorXd y(static_cast<Eigen::Index>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        x[static_cast<Eigen::Index>(i)] = recorded_wavelengths[i];
        y[static_cast<Eigen::Index>(i)] = values[i];
    }
    log_debug("Reprocessing SpRad for current dispersion");
    common::SplineFunction const spline(x, y);
    std::vector<float> resampled;
    resampled.reserve(wavelengths.size());
    for (std::uint32_t const wavelength : wavelengths) resampled.push_back(static_cast<float>(spline(wavelength)));
    // Removed only now, so an exception during the fit leaves the old element in place.
    measurement.del_Data("SpRadCal");
    measurement.addDataElement(
        "SpRadCal", {std::make_shared<data::PointSpectrumData>(wavelengths, resampled, recorded.get_exposure_time(),
                                                               recorded.get_load_level())});
    log_debug("Done reprocessing SpRad");
    return true;
}

}  // namespace vexlar::mods
