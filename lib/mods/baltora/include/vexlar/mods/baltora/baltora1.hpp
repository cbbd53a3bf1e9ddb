#pragma once
// The product module of the Baltora camera family: reads its properties and calibration chunks from the
// product node of a calibration and turns the raw frames of the camera into cubes.
#include "vexlar/mods/product.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include <pugixml.hpp>

namespace cv {
class Mat;
}

namespace vexlar::data {
class IGenericData;
template <class T>
class GenericData;
}  // namespace vexlar::data

namespace vexlar::mods::baltora {

// Registers the module under "Baltora1" with the product registry.
void register_module();

// Built once from its product node, then every operation may run on several threads at once: the few parts
// that change (caches, factory offsets, warn-once flags) are guarded inside.
class Baltora1 : public IProduct {
public:
    using measurement_ptr = std::shared_ptr<data::Measurement>;
    using reference = data::Measurement const*;

    // The registry's generator. Raises what reading the node raises; no module exists then.
    static std::shared_ptr<IProduct> generate(pugi::xml_node const& product);
    explicit Baltora1(pugi::xml_node const& product);
    ~Baltora1() override;
    Baltora1(Baltora1 const&) = delete;
    Baltora1& operator=(Baltora1 const&) = delete;

    void release() override;

    // The same object on every call: display name and serial number.
    std::shared_ptr<data::ProductData> get_ProductData() const override;
    void calcPreview(measurement_ptr& measurement, reference distance) const override;
    void cubalize_raw(measurement_ptr& measurement, reference distance) const override;
    void cubalize_ds(measurement_ptr& measurement, reference dark, reference distance) const override;
    void cubalize_ref(measurement_ptr& measurement, reference dark, reference white, reference whiteDark,
                      reference distance) const override;
    void cubalize_sprad(measurement_ptr& measurement, reference dark, reference white, reference sprad,
                        reference distance) const override;
    // Never null: the factory calibration date, valid while the module lives.
    time_point const* getCalibrationDate() const override;
    // Always null: the module reports no radiometric calibration date.
    time_point const* getRadiometricCalib() const override;
    [[nodiscard]] bool processCalibration(measurement_ptr& measurement, data::CalibrationType::CalibrationType type,
                                          reference distance) const override;
    // Raises exception_invalid_argument for a distance that is not finite and positive and for a camera with a
    // panchromatic sensor.
    [[nodiscard]] bool calcDistanceCalib(double distance, measurement_ptr& measurement) const override;
    // {-1.0, 0.0} (and an error line) when there is no raw frame or the target level is 0.
    data::AutoExposureMetrics calcExposureMetrics(measurement_ptr& measurement) const override;
    // A processor slot of the calibration's look-up table.
    [[nodiscard]] std::shared_ptr<void> reserve_processing() const override;

    // Flat fielding is not offered: always raises exception_not_implemented.
    std::shared_ptr<data::IGenericData> calc_ff(data::GenericData<unsigned short> const* first,
                                                data::GenericData<unsigned short> const* second) const;

    // The CPU reflectance arithmetic for 16-bit references: `cube` ({columns, rows, channels}, interleaved)
    // becomes reflectance in 1/10000 in place and `info` gains the references' flags and its own.
    static void reflectance_calculus_u16(std::array<unsigned long, 3>& size, cv::Mat& info, cv::Mat& darkInfo,
                                         cv::Mat whiteInfo, cv::Mat& whiteDarkInfo, std::uint16_t* cube,
                                         std::uint16_t const* dark, std::uint16_t const* white,
                                         std::uint16_t const* whiteDark, double s0, double s1, double s2);

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::mods::baltora
