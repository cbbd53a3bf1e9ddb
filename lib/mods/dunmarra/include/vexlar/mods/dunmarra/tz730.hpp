#pragma once
// The product module of the Dunmarra family: a sensor readout of the calibration's dispersed point spectra
// turns the raw spectral frame into a cube. The family has no reference arithmetic: the dark-subtracted,
// reflectance and spectral-radiance cubes hold the readout values, as applications and stored measurements
// expect a cube in every mode; the references only lend their flags. Preview, reference processing, distance
// calibration and exposure metrics do nothing.
#include "vexlar/mods/product.hpp"

#include <memory>

#include <pugixml.hpp>

namespace vexlar::data {
template <class T>
class GenericData;
}  // namespace vexlar::data

namespace vexlar::mods::dunmarra {

// Registers the module under "DUNMARRA" with the product registry.
void register_module();

// Read-only after construction and without a lock: any number of processing threads may use one module at
// once, each on its own measurement.
class TZ730 : public IProduct {
public:
    using measurement_ptr = std::shared_ptr<data::Measurement>;
    using reference = data::Measurement const*;

    // The registry's generator. Raises what reading the node raises; no module exists then.
    static std::shared_ptr<IProduct> generate(pugi::xml_node const& product);
    // Raises the property readers' exception_xml_error for a missing required property,
    // exception_corrupted_calibration for a dispersion table without entries or with a wavelength that has
    // no nanometre value, std::out_of_range for an unknown "CubeRotation".
    explicit TZ730(pugi::xml_node const& product);
    ~TZ730() override;
    TZ730(TZ730 const&) = delete;
    TZ730& operator=(TZ730 const&) = delete;

    // The same object on every call: display name and serial number.
    std::shared_ptr<data::ProductData> get_ProductData() const override;
    // Does nothing: the family has no preview.
    void calcPreview(measurement_ptr& measurement, reference distance) const override;
    // The modes: a missing or unusable item is an error line and no new cube. `distance` is not used.
    void cubalize_raw(measurement_ptr& measurement, reference distance) const override;
    void cubalize_ds(measurement_ptr& measurement, reference dark, reference distance) const override;
    void cubalize_ref(measurement_ptr& measurement, reference dark, reference white, reference whiteDark,
                      reference distance) const override;
    void cubalize_sprad(measurement_ptr& measurement, reference dark, reference white, reference sprad,
                        reference distance) const override;
    // Never null: the factory calibration date, valid while the module lives.
    time_point const* getCalibrationDate() const override;
    // Always null: the family has no radiometric calibration date.
    time_point const* getRadiometricCalib() const override;
    // False for every type: no measurement serves this family as a reference; the measurement is untouched.
    [[nodiscard]] bool processCalibration(measurement_ptr& measurement, data::CalibrationType::CalibrationType type,
                                          reference distance) const override;
    // False, silently: the family has no distance calibration.
    [[nodiscard]] bool calcDistanceCalib(double distance, measurement_ptr& measurement) const override;
    // {0, 0}.
    data::AutoExposureMetrics calcExposureMetrics(measurement_ptr& measurement) const override;

    // The readout's cube of the measurement's raw spectral frame, which stays as it was; empty without a
    // usable frame.
    std::shared_ptr<data::GenericData<unsigned short>> performSensorReadout(measurement_ptr& measurement) const;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::mods::dunmarra
