#pragma once
// The product module of the Kestrelon family ("QMT730"): the spectral sensor carries a grid of dispersed point
// spectra beside a panchromatic channel. The module reads its properties and tables from the product node of a
// calibration, builds the spectral extraction worker once and turns raw frames into cubes and pan images.
#include "vexlar/mods/product.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::data {
class IGenericData;
template <class T>
class GenericData;
}  // namespace vexlar::data

namespace vexlar::mods::kestrelon {

// Registers the module under "QMT730" with the product registry.
void register_module();

// Built once from its product node, then shared by every processing thread of its calibration. Properties,
// worker and wavelengths never change after construction; the extraction buffers change only under the
// module's one processing lock, so every operation may run on several threads at once. Each operation changes
// only the measurement it is given, which the caller does not share meanwhile.
class QMT730 : public IProduct {
public:
    using measurement_ptr = std::shared_ptr<data::Measurement>;
    using reference = data::Measurement const*;

    // The registry's generator. Raises what construction raises; no module exists then.
    static std::shared_ptr<IProduct> generate(pugi::xml_node const& product);
    // Raises exception_xml_error for a required property that is missing, empty or unreadable,
    // std::out_of_range for an unknown "CubeRotation" (and, with "kestrelon_force_nodisp" set, for an empty
    // display name), exception_corrupted_calibration for a table of unusable shape or a wavelength that does
    // not convert, and what the worker raises for its calibration and its first extraction.
    explicit QMT730(pugi::xml_node const& product);
    ~QMT730() override;
    QMT730(QMT730 const&) = delete;
    QMT730& operator=(QMT730 const&) = delete;

    void release() override;

    // The same object on every call: display name and serial number.
    std::shared_ptr<data::ProductData> get_ProductData() const override;
    // The pan window as "preview" (8-bit) with its flag layer.
    void calcPreview(measurement_ptr& measurement, reference distance) const override;
    void cubalize_raw(measurement_ptr& measurement, reference distance) const override;
    // The corrected cubes: nothing but the pan items without the raw frame or a reference cube spanning the
    // grid (a radiance reference missing SpRad, SpRadDark or one SpRadCal value per channel also logs
    // "Corrupted spectral radiance."). References' flag layers of X × Y × 1 are merged into the flag words.
    void cubalize_ds(measurement_ptr& measurement, reference dark, reference distance) const override;
    void cubalize_ref(measurement_ptr& measurement, reference dark, reference white, reference whiteDark,
                      reference distance) const override;
    void cubalize_sprad(measurement_ptr& measurement, reference dark, reference white, reference sprad,
                        reference distance) const override;
    // Never null: the factory calibration date (local midnight), valid while the module lives.
    time_point const* getCalibrationDate() const override;
    // Always null: the family has no radiometric calibration date.
    time_point const* getRadiometricCalib() const override;
    // Dark and white: a fresh raw cube judged against the quality limits, a poor one flagged (still true);
    // false without a cube. Spectral radiance: "SpRadCal2" resampled onto the channels as "SpRadCal"; true when
    // only "SpRadCal" is there, false without either or with fewer than two distinct recorded wavelengths.
    [[nodiscard]] bool processCalibration(measurement_ptr& measurement, data::CalibrationType::CalibrationType type,
                                          reference distance) const override;
    // Not offered: logs an error and returns false, the measurement untouched.
    [[nodiscard]] bool calcDistanceCalib(double distance, measurement_ptr& measurement) const override;
    // {-1.0, 0.0} (and an error line) when the raw assembly leaves no cube to sample; its own errors pass.
    data::AutoExposureMetrics calcExposureMetrics(measurement_ptr& measurement) const override;

    // The pan window of the measurement's pan frame as "pan" (and "pan_16" from a 16-bit frame) when `full`,
    // else as "preview", with "pan_info_layer"; nothing when the measurement already holds "pan" or has no pan
    // frame. Raises exception_not_implemented for a frame that does not cover the window.
    virtual void calcPan(measurement_ptr& measurement, bool full) const;
    // Cuts the pan window out of `frame`, divides it, flags (bit 0) the pixels at or above `threshold` and
    // stores it under `name`; nothing when the window has more than one channel. Instances: 8-bit from 8-bit,
    // 8-bit from 16-bit, 16-bit from 16-bit.
    template <class Out, class In>
    void calc_and_add_pan(data::Measurement* measurement, In const* frame, data::GenericData<std::uint16_t>* flags,
                          std::string const& name, std::uint32_t divisor, typename Out::value_type threshold) const;

    // The raw cube with the given per-pixel over-illumination threshold, its flag layer, quality flags, raw
    // sensor metrics and dark reference values. Nothing without a raw frame of the calibration's kind; raises
    // exception_not_implemented for a frame smaller than the calibration's.
    void cubalize_raw_internal(measurement_ptr& measurement, std::uint16_t threshold) const;
    // Stores `data` as the cube under `name` with the module's wavelengths, and the quality flags that `info`
    // gives; then the raw sensor metrics.
    void assign_cube(measurement_ptr& measurement, std::string const& name, data::CaptureMode::CaptureMode mode,
                     int bitDepth, std::shared_ptr<data::IGenericData> data,
                     std::shared_ptr<data::GenericData<std::uint16_t>> info) const;
    // "SPEC_RAW_AVG", "SPEC_RAW_OI_CNT" and "SPEC_RAW_OI_FRAC" of the raw spectral frame; an error line and
    // nothing without one.
    void addRawSensorMetrics(measurement_ptr& measurement) const;

    // Arrays of the spectral grid (X columns, Y rows, C channels) in storage order; both raise
    // exception_invalid_argument for a missing array or one of other extents before reading anything.
    // The flat-field factor per grid point (X × Y × 1): the sum over the channels of the point's bright-over-dark
    // excess relative to that channel's mean excess, divided by C. 0/0 (not a number) where no channel exceeds.
    std::shared_ptr<data::GenericData<double>> calc_ff(data::GenericData<unsigned short const> const* dark,
                                                       data::GenericData<unsigned short const> const* bright) const;
    // The spectral-radiance correction per grid point and channel (TX × TY × C, in the inputs' storage order):
    // spectrum[k] × the radiance frame's flat field / ((sprad − spradDark) × the white's flat field), 0 where that
    // denominator is below 1e-6. The last result is shared again while dark, white and sprad are the same live
    // arrays; spradDark and the spectrum travel with sprad and are not compared. `spectrum` needs C values.
    std::shared_ptr<data::GenericData<double>> calc_correction(data::GenericData<unsigned short const> const* dark,
                                                               data::GenericData<unsigned short const> const* white,
                                                               data::GenericData<unsigned short const> const* sprad,
                                                               data::GenericData<unsigned short const> const* spradDark,
                                                               std::vector<float>& spectrum) const;

    // The geometry of pan images and cubes: the extents after the cube rotation, and where a window pixel or a
    // grid point lands (0 for a position outside the array).
    std::uint32_t get_panTransformedSizeX() const;
    std::uint32_t get_panTransformedSizeY() const;
    std::uint32_t calculateTransformedPanArrayIndex(std::uint32_t x, std::uint32_t y) const;
    std::uint32_t get_specTransformedSizeX() const;
    std::uint32_t get_specTransformedSizeY() const;
    // The element of channel 0 of grid point (x, y).
    std::uint32_t calculateTransformedSpecArrayIndexXY(std::uint32_t x, std::uint32_t y) const;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::mods::kestrelon
