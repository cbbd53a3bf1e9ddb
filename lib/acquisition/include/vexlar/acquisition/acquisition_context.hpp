#pragma once
// The acquisition context over the live devices of a calibration.
#include "vexlar/acquisition/generic_acquisition_context.hpp"

#include <memory>

namespace vexlar::data {
class SessionFile;
}
namespace vexlar::factory {
class Calibration;
}

namespace vexlar::acquisition {

// Safe for concurrent use from any number of threads. Construction takes the calibration's devices, starts
// the calibration's start and initial-mode scripts on a thread of its own and returns at once; get_isReady()
// tells when they have ended. Only one live context at a time may hold a device. Destruction stops every
// thread of the context before it returns; changes still pending end with a broken promise.
class AcquisitionContext : public GenericAcquisitionContext {
public:
    // Defined only in the library's own sources.
    struct pimpl;

    // Why the context lost a frame; each loss is counted by its cause and raised as a dropped_frame_event.
    enum class drop_cause {
        trigger_queue_full,      // the primary's trigger met a full trigger queue
        frame_set_incomplete,    // a required device's frame was missing or too far off in time
        measurement_queue_full,  // the measurement met a full measurement queue
        capture_queue_full,      // a capture into the queue met a full measurement queue
    };
    static constexpr std::size_t drop_cause_count = 4;

    // exception_invalid_state when the calibration has no primary device or a living context holds one of
    // its devices; errors of the calibration pass through. Nothing is left running after a failure.
    explicit AcquisitionContext(std::shared_ptr<factory::Calibration> calibration);
    // Over the devices of the calibration stored in `file`; once the devices are up, a thread of its own
    // ("AcquisitionSessionSettingApplier") hands them the recorded settings, and only then is the context
    // ready. Errors of the stored calibration pass through.
    explicit AcquisitionContext(std::shared_ptr<data::SessionFile> file);
    ~AcquisitionContext() override;
    AcquisitionContext(AcquisitionContext const&) = delete;
    AcquisitionContext& operator=(AcquisitionContext const&) = delete;

    update_future set_fps(double fps) override;
    update_future set_integration_time(double ms) override;
    update_future set_average(unsigned count) override;
    update_future abort() override;
    update_future auto_exp_cancel() override;
    update_future auto_exp_start() override;
    update_future set_auto_exp(bool on) override;
    update_future set_running(bool on) override;
    update_future set_trigger_mode(std::string const& device, data::TriggerMode::TriggerMode const& mode) override;
    update_future set_pixel_format(std::string const& device, std::string const& format) override;
    update_future set_gain(std::string const& device, double gain) override;
    update_future set_integration_time_multiplier(std::string const& device, double factor) override;
    void enable_node(std::string const& device, int node, bool on) override;
    update_future set_operation_mode(data::OperatingMode::OperatingMode mode) override;
    update_future continuous(bool on) override;
    update_future set_binning(bool on) override;
    bool get_binning() override;
    std::size_t get_driver_queue_size(std::string const& device) const override;
    std::size_t get_hardware_queue_size(std::string const& device) const override;
    std::size_t get_driver_queue_used(std::string const& device) const override;
    std::size_t get_hardware_queue_used(std::string const& device) const override;
    void set_session_info(session_info_t const& info) override;
    session_info_t get_session_info() override;
    std::shared_future<measurement_ptr> capture(bool to_queue) override;
    std::optional<measurement_ptr> get_next_measurement(std::chrono::milliseconds timeout) override;
    bool has_next_measurement() override;
    void flush_measurements() override;
    void set_measurement_queue_size(std::size_t limit) override;
    std::size_t get_measurement_queue_size() override;
    std::size_t get_measurement_queue_used() override;
    int get_bandwidth() override;
    int get_bandwidth(std::string const& device) const override;
    double get_temperature(std::string const& device) const override;
    capabilities_t get_capabilities(std::string const& mode_name) const override;
    capabilities_t get_capabilities() override;
    std::string get_pixel_format(std::string const& device) const override;
    std::vector<std::string> get_available_pixel_formats(std::string const& device) const override;
    double get_gain(std::string const& device) const override;
    double get_integration_time_multiplier(std::string const& device) const override;
    unsigned get_average() override;
    double get_fps() override;
    double get_integration_time() override;
    bool get_auto_exp() override;
    bool get_isOnline(std::string device) const override;
    data::OperatingMode::OperatingMode get_operation_mode() override;
    bool get_running() override;
    bool get_isReady() override;
    update_future set_auto_exp_comp(double value) override;
    update_future set_auto_exp_comp_2(double value) override;
    double get_auto_exp_comp() override;
    double get_auto_exp_comp_2() override;
    std::int32_t inject(unsigned long id, std::map<std::string, std::filesystem::path> files) override;
    int get_hardware_state() const override;
    mods::IDevice* get_device(unsigned index) const override;
    std::size_t get_device_cnt() const override;
    void release_devices() override;
    // Frames lost so far for `cause`.
    std::uint64_t get_dropped_frames(drop_cause cause) const;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::acquisition
