#pragma once
// What everything outside the acquisition sees of an acquisition context, live or replayed: its setters,
// queries, captures and measurement queue, in a fixed order of virtual slots.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/common/relayed.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vexlar::data {
class Measurement;
}
namespace vexlar::mods {
class IDevice;
}

namespace vexlar::acquisition {

// Every operation may be called from any thread at any time after construction. Setters return a future of
// `done` once every device concerned has taken the value, `overwritten` when a newer change of the same
// property came first, or the devices' errors (an exception_vector). Devices are named by their get_ID().
// Events a context raises name it through weak_from_this() when it is held by a shared_ptr.
class GenericAcquisitionContext : public std::enable_shared_from_this<GenericAcquisitionContext> {
public:
    using update_future = std::shared_future<common::relayed_types::update_status>;
    using measurement_ptr = std::shared_ptr<data::Measurement>;
    using capabilities_t = std::set<data::OperatingModeCapabilities::OperatingModeCapabilities>;

    // The session counters stamped on every measurement.
    struct session_info_t {
        std::string name;
        std::uint32_t session_no = 0;
        std::uint32_t sequence_no = 0;  // of the next measurement within the session
    };
    // The context's own copy of the session counters.
    struct file_credentials {
        std::string name;
        std::uint32_t session_no = 0;
        std::uint32_t sequence_no = 0;
    };

    virtual ~GenericAcquisitionContext() = default;

    virtual update_future set_fps(double fps) = 0;
    virtual update_future set_integration_time(double ms) = 0;
    virtual update_future set_average(unsigned count) = 0;
    virtual update_future abort() = 0;
    virtual update_future auto_exp_cancel() = 0;
    virtual update_future auto_exp_start() = 0;
    virtual update_future set_auto_exp(bool on) = 0;
    virtual update_future set_running(bool on) = 0;
    virtual update_future set_trigger_mode(std::string const& device, data::TriggerMode::TriggerMode const& mode) = 0;
    virtual update_future set_pixel_format(std::string const& device, std::string const& format) = 0;
    virtual update_future set_gain(std::string const& device, double gain) = 0;
    virtual update_future set_integration_time_multiplier(std::string const& device, double factor) = 0;
    virtual void enable_node(std::string const& device, int node, bool on) = 0;
    virtual update_future set_operation_mode(data::OperatingMode::OperatingMode mode) = 0;
    virtual update_future continuous(bool on) = 0;
    virtual update_future set_binning(bool on) = 0;
    virtual bool get_binning() = 0;
    virtual std::size_t get_driver_queue_size(std::string const& device) const = 0;
    virtual std::size_t get_hardware_queue_size(std::string const& device) const = 0;
    virtual std::size_t get_driver_queue_used(std::string const& device) const = 0;
    virtual std::size_t get_hardware_queue_used(std::string const& device) const = 0;
    virtual void set_session_info(session_info_t const& info) = 0;
    virtual session_info_t get_session_info() = 0;
    virtual std::shared_future<measurement_ptr> capture(bool to_queue) = 0;
    virtual std::optional<measurement_ptr> get_next_measurement(std::chrono::milliseconds timeout) = 0;
    virtual bool has_next_measurement() = 0;
    virtual void flush_measurements() = 0;
    virtual void set_measurement_queue_size(std::size_t limit) = 0;
    virtual std::size_t get_measurement_queue_size() = 0;
    virtual std::size_t get_measurement_queue_used() = 0;
    virtual int get_bandwidth() = 0;
    virtual int get_bandwidth(std::string const& device) const = 0;
    virtual double get_temperature(std::string const& device) const = 0;
    virtual capabilities_t get_capabilities(std::string const& mode_name) const = 0;
    virtual capabilities_t get_capabilities() = 0;
    virtual std::string get_pixel_format(std::string const& device) const = 0;
    virtual std::vector<std::string> get_available_pixel_formats(std::string const& device) const = 0;
    virtual double get_gain(std::string const& device) const = 0;
    virtual double get_integration_time_multiplier(std::string const& device) const = 0;
    virtual unsigned get_average() = 0;
    virtual double get_fps() = 0;
    virtual double get_integration_time() = 0;
    virtual bool get_auto_exp() = 0;
    virtual bool get_isOnline(std::string device) const = 0;
    virtual data::OperatingMode::OperatingMode get_operation_mode() = 0;
    virtual bool get_running() = 0;
    virtual bool get_isReady() = 0;
    virtual update_future set_auto_exp_comp(double value) = 0;
    virtual update_future set_auto_exp_comp_2(double value) = 0;
    virtual double get_auto_exp_comp() = 0;
    virtual double get_auto_exp_comp_2() = 0;
    virtual std::int32_t inject(unsigned long id, std::map<std::string, std::filesystem::path> files) = 0;
    // 0: not initialised or a primary device unavailable; 1: another device unavailable; 2: all available.
    virtual int get_hardware_state() const = 0;
    // Not owning: the device lives as long as the context.
    virtual mods::IDevice* get_device(unsigned index) const = 0;
    virtual std::size_t get_device_cnt() const = 0;
    // For the one who hands out the context: nothing the application holds reaches it any more, though library
    // threads may hold it a while longer (a teardown left to another thread). A live context stops and lets go of
    // its devices at once, so that a new context can take them; called on one of the context's own threads, it
    // cannot stop them, and the devices go with its teardown. Afterwards the context acquires nothing.
    virtual void release_devices() = 0;
};

}  // namespace vexlar::acquisition
