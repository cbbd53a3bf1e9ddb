#pragma once
// The interface of the product modules, one per camera family: they turn raw measurements into cubes.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/data/AutoExposureMetrics.h"
#include "vexlar/data/ForeignDelete.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include <pugixml.hpp>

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
    // True: the measurement now holds the distance calibration for `distance` (in mm). Not every product makes
    // one: the Kestrelon QMT730 has no distance calibration; it logs "calcDistanceCalib NOT IMPLEMENTED" at error
    // level, leaves the measurement as it is and answers false (so hspex_proc_cont_calc_distance fails);
    // the simulated product answers true without touching the measurement.
    [[nodiscard]] virtual bool calcDistanceCalib(double distance,
                                                 std::shared_ptr<data::Measurement>& measurement) const = 0;
    virtual data::AutoExposureMetrics calcExposureMetrics(std::shared_ptr<data::Measurement>& measurement) const = 0;
    // Waits for the capacity that the module's processing shares between threads and holds it for the calling
    // thread while the returned hold lives, so that the processing of one measurement on that thread does not
    // wait for it again. Taken before the measurement's lock: no thread waits for others under that lock. Null
    // for a module without such capacity (the default). The hold ends on the thread that took it.
    [[nodiscard]] virtual std::shared_ptr<void> reserve_processing() const;
};

// A wavelength of a calibration table (micrometres) in whole nanometres, truncated. The 1e-6 added first keeps
// values written with up to six decimals of a nanometre, which the product with 1000 may leave just below
// their integer (1.001 gives 1001, not 1000). Raises exception_corrupted_calibration for a wavelength that is
// negative, not finite or beyond 32 bits in nanometres.
[[nodiscard]] std::uint32_t table_wavelength_nm(double micrometres);

// The "CubeRotation" property of a product element. Raises exception_corrupted_calibration, naming the property
// and its value, for a value that is not one of data::Orientation's names, and exception_xml_error without one.
[[nodiscard]] data::Orientation::Orientation cube_rotation_of(pugi::xml_node const& product);

}  // namespace vexlar::mods
