#pragma once
// The acquisition context that replays a session file: it hands out the stored measurements, in file order
// and over and over, as if a camera had just taken them.
#include "vexlar/acquisition/generic_acquisition_context.hpp"
#include "vexlar/threads/thread.hpp"

#include <atomic>
#include <memory>
#include <thread>

namespace vexlar::data {
class SessionFile;
}

namespace vexlar::acquisition {

// Safe for concurrent use from any number of threads. The context needs no device: it takes the calibration
// stored in the file and reads the frames ahead on a thread of its own ("SessionPreloader"). Setters store
// their value and report it back; device queries give fixed answers. Destruction stops and joins the free run
// and the preloader.
class SessionAcquisitionContext : public GenericAcquisitionContext {
public:
    // exception_invalid_argument "Haven't saved calibration file." for a file without calibration (no thread
    // is started then); the calibration cache's and the session file's errors pass through.
    explicit SessionAcquisitionContext(std::shared_ptr<data::SessionFile> session);
    ~SessionAcquisitionContext() override;
    SessionAcquisitionContext(SessionAcquisitionContext const&) = delete;
    SessionAcquisitionContext& operator=(SessionAcquisitionContext const&) = delete;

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
    // On: hands out one measurement per frame period into the measurement queue. Off: returns when the free
    // run has ended, with a done future, or after 2 s with a failed one.
    update_future continuous(bool on) override;
    update_future set_binning(bool on) override;
    bool get_binning() override;
    std::size_t get_driver_queue_size(std::string const& device) const override;
    std::size_t get_hardware_queue_size(std::string const& device) const override;
    std::size_t get_driver_queue_used(std::string const& device) const override;
    std::size_t get_hardware_queue_used(std::string const& device) const override;
    void set_session_info(session_info_t const& info) override;
    session_info_t get_session_info() override;
    // The next preloaded measurement, stamped with the next session number. Fails at once for a file without
    // stored frames, and when the context shuts down or no frame of the file can be read. Into a full queue the
    // measurement is lost: counted and raised as a dropped_frame_event.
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
    // std::out_of_range for an operating mode without a name.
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
    // Always exception_not_implemented.
    std::int32_t inject(unsigned long id, std::map<std::string, std::filesystem::path> files) override;
    int get_hardware_state() const override;
    mods::IDevice* get_device(unsigned index) const override;
    std::size_t get_device_cnt() const override;
    // It holds no device.
    void release_devices() override;

    // Defined only in the library's own sources; shared with the preloader and the free-running task.
    struct replay;

protected:
    // Reached by derived classes only to look inside (the tests do).
    std::shared_ptr<replay> shared;

private:
    threads::thread preloader_thread;
    threads::thread free_run_thread;  // from the first switch-on
};

// The force option of acquisition contexts: one process-wide flag, reported only.
class AcquisitionContextUnlocker {
public:
    // A one-time code of the secret in the setting "acquisition_force_otp_secret" switches the flag on, any
    // other non-zero code off; 0 only reports it. Without a secret no code switches it on.
    static bool unlock_force(unsigned int code);
    static bool is_unlocked();

private:
    static inline std::atomic<bool> unlocked_{false};
};

}  // namespace vexlar::acquisition
