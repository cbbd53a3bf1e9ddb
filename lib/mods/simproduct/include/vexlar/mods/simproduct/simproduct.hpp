#pragma once
// The simulated product module: fixed product data, no processing of its own. Each cube assembly and the
// reference processing call a hook when one is set and do nothing otherwise.
#include "vexlar/mods/product.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::data {
class IGenericData;
template <class T>
class GenericData;
}  // namespace vexlar::data

namespace vexlar::mods::simproduct {

// Registers the module under "SIMPRODUCT" with the product registry.
void register_module();

// Every operation may run on several threads at once. The hooks are set, if at all, before the module is
// shared; nothing in the library sets them. A hook runs on the calling thread and its exceptions pass through.
class Simproduct : public IProduct {
public:
    using measurement_ptr = std::shared_ptr<data::Measurement>;
    using reference = data::Measurement const*;

    std::function<void(measurement_ptr&, reference distance)> cubalize_raw_hook;
    std::function<void(measurement_ptr&, reference dark, reference distance)> cubalize_ds_hook;
    std::function<void(measurement_ptr&, reference dark, reference white, reference whiteDark, reference distance)>
        cubalize_ref_hook;
    std::function<void(measurement_ptr&, reference dark, reference white, reference sprad, reference distance)>
        cubalize_sprad_hook;
    std::function<bool(measurement_ptr&, data::CalibrationType::CalibrationType, reference distance)>
        processCalibration_hook;

    // Ignores the element (the registry's generator).
    static std::shared_ptr<IProduct> generate(pugi::xml_node const& element);
    explicit Simproduct(pugi::xml_node const& element);

    // A new object on every call: "simproduct", serial number "1234".
    std::shared_ptr<data::ProductData> get_ProductData() const override;
    void calcPreview(measurement_ptr& measurement, reference distance) const override;
    void cubalize_raw(measurement_ptr& measurement, reference distance) const override;
    void cubalize_ds(measurement_ptr& measurement, reference dark, reference distance) const override;
    void cubalize_ref(measurement_ptr& measurement, reference dark, reference white, reference whiteDark,
                      reference distance) const override;
    void cubalize_sprad(measurement_ptr& measurement, reference dark, reference white, reference sprad,
                        reference distance) const override;
    // One date for every simulated module of the process, fixed at the first call (each date at its own).
    time_point const* getCalibrationDate() const override;
    time_point const* getRadiometricCalib() const override;
    // The hook's answer; false without a hook.
    [[nodiscard]] bool processCalibration(measurement_ptr& measurement, data::CalibrationType::CalibrationType type,
                                          reference distance) const override;
    // True for any distance; the measurement is left as it is.
    [[nodiscard]] bool calcDistanceCalib(double distance, measurement_ptr& measurement) const override;
    // {0.0, 0.0}.
    data::AutoExposureMetrics calcExposureMetrics(measurement_ptr& measurement) const override;

    // Does nothing: the simulated product has no panchromatic image.
    virtual void calcPan(measurement_ptr& measurement, bool enabled) const;

    // The geometry of a product without transformed images: every size and index is 0, every correction
    // and flat field empty, and the internal raw cube assembly does nothing.
    unsigned int get_panTransformedSizeX() const { return 0; }
    unsigned int get_panTransformedSizeY() const { return 0; }
    unsigned int get_specTransformedSizeX() const { return 0; }
    unsigned int get_specTransformedSizeY() const { return 0; }
    unsigned int calculateTransformedPanArrayIndex(std::uint32_t, std::uint32_t) const { return 0; }
    unsigned int calculateTransformedSpecArrayIndexXY(std::uint32_t, std::uint32_t) const { return 0; }
    std::shared_ptr<data::IGenericData> calc_correction(data::GenericData<unsigned short> const*,
                                                        data::GenericData<unsigned short> const*,
                                                        data::GenericData<unsigned short> const*,
                                                        data::GenericData<unsigned short> const*,
                                                        std::vector<double>&) const {
        return nullptr;
    }
    std::shared_ptr<data::IGenericData> calc_ff(data::GenericData<unsigned short> const*,
                                                data::GenericData<unsigned short> const*) const {
        return nullptr;
    }
    void cubalize_raw_internal(measurement_ptr&, std::uint16_t) const {}
};

}  // namespace vexlar::mods::simproduct
