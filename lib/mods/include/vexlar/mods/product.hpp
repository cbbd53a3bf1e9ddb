#pragma once
// The interface of the product modules, one per camera family: they turn raw measurements into cubes.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/data/AutoExposureMetrics.h"
#include "vexlar/data/ForeignDelete.h"

#include <chrono>
#include <memory>

namespace vexlar::data {
class Measurement;
struct ProductData;
}  // namespace vexlar::data

namespace vexlar::mods {

// Modules are handed out in shared pointers whose deleter is ForeignDelete::static_release. The measurement
// being processed is passed by reference, so that an operation may replace it; the references (dark, white,
// white-dark, spectral radiance, distance) are read only and may be null.
class IProduct : public data::ForeignDelete {
public:
    using time_point = std::chrono::system_clock::time_point;

    ~IProduct() override;

    virtual std::shared_ptr<data::ProductData> get_ProductData() const = 0;
    virtual void calcPreview(std::shared_ptr<data::Measurement>& measurement,
                             data::Measurement const* distance) const = 0;
    virtual void cubalize_raw(std::shared_ptr<data::Measurement>& measurement,
                              data::Measurement const* distance) const = 0;
    virtual void cubalize_ds(std::shared_ptr<data::Measurement>& measurement, data::Measurement const* dark,
                             data::Measurement const* distance) const = 0;
    virtual void cubalize_ref(std::shared_ptr<data::Measurement>& measurement, data::Measurement const* dark,
                              data::Measurement const* white, data::Measurement const* whiteDark,
                              data::Measurement const* distance) const = 0;
    virtual void cubalize_sprad(std::shared_ptr<data::Measurement>& measurement, data::Measurement const* dark,
                                data::Measurement const* white, data::Measurement const* sprad,
                                data::Measurement const* distance) const = 0;
    // Null when the module has no such date.
    virtual time_point const* getCalibrationDate() const = 0;
    virtual time_point const* getRadiometricCalib() const = 0;
    // False: the measurement cannot serve as a reference of that type.
    [[nodiscard]] virtual bool processCalibration(std::shared_ptr<data::Measurement>& measurement,
                                                  data::CalibrationType::CalibrationType type,
                                                  data::Measurement const* distance) const = 0;
    // True: the measurement now holds the distance calibration for `distance` (in mm).
    [[nodiscard]] virtual bool calcDistanceCalib(double distance,
                                                 std::shared_ptr<data::Measurement>& measurement) const = 0;
    virtual data::AutoExposureMetrics calcExposureMetrics(std::shared_ptr<data::Measurement>& measurement) const = 0;
};

}  // namespace vexlar::mods
