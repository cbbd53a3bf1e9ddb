#pragma once
// Turns raw measurements into processed cubes with the product module of one calibration: five reference
// slots (white, white-dark, dark, spectral radiance, distance), processing arguments, a preview flag and a
// fingerprint that grows whenever a reference may have changed.
#include "vexlar/processing/processing_arguments.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vexlar::data {
class Measurement;
class SessionFile;
}  // namespace vexlar::data
namespace vexlar::factory {
class Calibration;
}

namespace vexlar::processing {

// Safe from any thread. Applies run concurrently on the global pool and take no lock of the context; the
// processing of new references is serialised by the context. Which arguments or references an apply sees
// when they change meanwhile is left open.
class ProcessingContext {
public:
    using measurement_ptr = std::shared_ptr<data::Measurement>;

    // Each raises exception_invalid_argument "No calibration file saved or found!" when there is no
    // calibration (an empty argument, a measurement without calibration id), and passes on the errors of
    // finding the calibration. The first also loads "SpRad.vx3" beside the calibration and raises
    // std::out_of_range when the calibration has no mode "Internal".
    explicit ProcessingContext(std::shared_ptr<factory::Calibration> calibration);
    explicit ProcessingContext(measurement_ptr measurement);
    explicit ProcessingContext(std::shared_ptr<data::SessionFile> session_file);
    ~ProcessingContext();
    ProcessingContext(ProcessingContext const&) = delete;
    ProcessingContext& operator=(ProcessingContext const&) = delete;

    // Processes the measurement in place on the global pool while the caller waits; false when it does not
    // fit or processing failed (logged). Never raises. It takes the measurement's changing lock itself, once
    // the product's shared processing capacity is reserved (IProduct::reserve_processing): the caller holds no
    // lock of the measurement.
    [[nodiscard]] bool apply(measurement_ptr measurement) const;
    // Links the references in effect, the calibration file and date, without processing.
    void apply_references(measurement_ptr measurement) const;
    bool is_capable(measurement_ptr measurement) const;
    bool is_capable(measurement_ptr measurement, ProcessingArguments arguments) const;

    void set_arguments(ProcessingArguments const& arguments);
    std::shared_ptr<ProcessingArguments> get_arguments() const;

    // True when the slot took the reference (processed by the product module).
    [[nodiscard]] bool set_white(measurement_ptr measurement);
    [[nodiscard]] bool set_whiteDark(measurement_ptr measurement);
    [[nodiscard]] bool set_dark(measurement_ptr measurement);
    [[nodiscard]] bool set_sprad(measurement_ptr measurement);
    [[nodiscard]] bool set_distance_calib(measurement_ptr measurement);
    // With a measurement: the reference in effect for it; without: the explicit reference.
    measurement_ptr get_white(measurement_ptr measurement) const;
    measurement_ptr get_whiteDark(measurement_ptr measurement) const;
    measurement_ptr get_dark(measurement_ptr measurement) const;
    measurement_ptr get_sprad(measurement_ptr measurement) const;
    measurement_ptr get_distance_calib(measurement_ptr measurement) const;
    bool has_white() const;
    bool has_whiteDark() const;
    bool has_dark() const;
    bool has_sprad() const;
    bool has_distance_calib() const;
    void clear_white();
    void clear_whiteDark();
    void clear_dark();
    void clear_sprad();
    void clear_distance_calib();
    // Makes the product's distance reference for an object distance in millimetres the explicit one.
    bool calc_distance_calib(double distance);

    void set_preview(bool preview);
    bool get_preview() const;
    std::string get_calib_id() const;
    std::uint64_t get_ref_fingerprint() const;

    // The force option: a one-time code of the secret "processing_force_otp_secret" switches it on, any
    // other non-zero code off; 0 only reports it. Without a secret nothing switches it on.
    static bool unlock_force(unsigned int code);
    static bool is_unlocked();
    // The registered session file of exactly this path (possibly expired); empty when never registered.
    static std::optional<std::weak_ptr<data::SessionFile>> get_session_file_instance(std::filesystem::path const& path);

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::processing
