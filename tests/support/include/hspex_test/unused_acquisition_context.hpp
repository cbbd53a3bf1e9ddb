/*
 * Overrides the acquisition interface with bodies that throw std::logic_error, except
 * release_devices, which does nothing. A test double inherits these bodies and replaces the few
 * calls its test needs, so each remaining call leaves by exception before any value or future
 * exists. The class holds no state of its own, and its calls need no order.
 */
#pragma once
// An acquisition context whose every call fails the test that makes it: a test double derives from it and
// overrides only the calls its test expects, so that an unexpected call shows as a failure, not a silent answer.
#include "vexlar/acquisition/generic_acquisition_context.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hspex_test {

// Since each method is marked override, a signature changed in the base class stops compiling here
// instead of quietly becoming a separate method that a call through the base would miss.
class unused_acquisition_context : public vexlar::acquisition::GenericAcquisitionContext {
public:
    using OperatingMode = vexlar::data::OperatingMode::OperatingMode;
    using TriggerMode = vexlar::data::TriggerMode::TriggerMode;

    // Makes the exception but leaves the throw to the caller: a body that ends in a throw
    // expression needs no return value, whatever its return type. Being public and static, it also
    // serves the overrides of a derived double that want to refuse some arguments.
    static std::logic_error unused() { return std::logic_error("not used by this test"); }

    // The setters that return a future throw at the call itself, not through the future, so the
    // caller fails before it can wait on a result.
    update_future set_fps(double) override { throw unused(); }
    update_future set_integration_time(double) override { throw unused(); }
    update_future set_average(unsigned) override { throw unused(); }
    update_future abort() override { throw unused(); }
    update_future auto_exp_cancel() override { throw unused(); }
    update_future auto_exp_start() override { throw unused(); }
    update_future set_auto_exp(bool) override { throw unused(); }
    update_future set_running(bool) override { throw unused(); }
    update_future set_trigger_mode(std::string const&, TriggerMode const&) override { throw unused(); }
    update_future set_pixel_format(std::string const&, std::string const&) override { throw unused(); }
    update_future set_gain(std::string const&, double) override { throw unused(); }
    update_future set_integration_time_multiplier(std::string const&, double) override { throw unused(); }
    void enable_node(std::string const&, int, bool) override { throw unused(); }
    update_future set_operation_mode(OperatingMode) override { throw unused(); }
    update_future continuous(bool) override { throw unused(); }
    update_future set_binning(bool) override { throw unused(); }
    bool get_binning() override { throw unused(); }
    std::size_t get_driver_queue_size(std::string const&) const override { throw unused(); }
    std::size_t get_hardware_queue_size(std::string const&) const override { throw unused(); }
    std::size_t get_driver_queue_used(std::string const&) const override { throw unused(); }
    std::size_t get_hardware_queue_used(std::string const&) const override { throw unused(); }
    void set_session_info(session_info_t const&) override { throw unused(); }
    session_info_t get_session_info() override { throw unused(); }
    std::shared_future<measurement_ptr> capture(bool) override { throw unused(); }
    // Throwing differs from an empty optional, which a caller could take for a wait that ran out
    // without a measurement.
    std::optional<measurement_ptr> get_next_measurement(std::chrono::milliseconds) override { throw unused(); }
    bool has_next_measurement() override { throw unused(); }
    void flush_measurements() override { throw unused(); }
    void set_measurement_queue_size(std::size_t) override { throw unused(); }
    std::size_t get_measurement_queue_size() override { throw unused(); }
    std::size_t get_measurement_queue_used() override { throw unused(); }
    int get_bandwidth() override { throw unused(); }
    // An overload pair: a double that overrides just one of the two hides the other for calls made
    // through the double's own type, while calls through the base still reach both. The same holds
    // for get_capabilities.
    int get_bandwidth(std::string const&) const override { throw unused(); }
    double get_temperature(std::string const&) const override { throw unused(); }
    capabilities_t get_capabilities(std::string const&) const override { throw unused(); }
    capabilities_t get_capabilities() override { throw unused(); }
    std::string get_pixel_format(std::string const&) const override { throw unused(); }
    std::vector<std::string> get_available_pixel_formats(std::string const&) const override { throw unused(); }
    double get_gain(std::string const&) const override { throw unused(); }
    double get_integration_time_multiplier(std::string const&) const override { throw unused(); }
    unsigned get_average() override { throw unused(); }
    double get_fps() override { throw unused(); }
    double get_integration_time() override { throw unused(); }
    bool get_auto_exp() override { throw unused(); }
    // Takes its string by value, unlike its neighbours; an override in a double has to repeat that
    // signature.
    bool get_isOnline(std::string) const override { throw unused(); }
    OperatingMode get_operation_mode() override { throw unused(); }
    bool get_running() override { throw unused(); }
    // A constant false would keep a loop that waits for readiness polling up to its limit, whereas
    // the throw leaves the loop at its first poll unless the loop catches it.
    bool get_isReady() override { throw unused(); }
    update_future set_auto_exp_comp(double) override { throw unused(); }
    update_future set_auto_exp_comp_2(double) override { throw unused(); }
    double get_auto_exp_comp() override { throw unused(); }
    double get_auto_exp_comp_2() override { throw unused(); }
    std::int32_t inject(unsigned long, std::map<std::string, std::filesystem::path>) override { throw unused(); }
    int get_hardware_state() const override { throw unused(); }
    vexlar::mods::IDevice* get_device(unsigned) const override { throw unused(); }
    std::size_t get_device_cnt() const override { throw unused(); }
    // Reached from the end of a share, not by a test's call; the double holds no device.
    void release_devices() override {}
};

}  // namespace hspex_test
