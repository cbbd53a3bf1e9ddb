#pragma once
// The commands of a calibration's scripts: how their text arguments are read and which setter of the live
// context each command calls. A command is carried out exactly as an application would make the change.
#include "vexlar/acquisition/auto_exposure_calculator.hpp"
#include "vexlar/common/data_enums.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/relayed.hpp"
#include "vexlar/factory/calibration.hpp"

#include <functional>
#include <future>
#include <map>
#include <string>
#include <typeinfo>

namespace vexlar::acquisition::script {

using update_future = std::shared_future<common::relayed_types::update_status>;
using arguments_t = std::map<std::string, std::string>;

// The argument of that name; a command that does not carry it reads the empty text.
std::string argument(arguments_t const& arguments, std::string const& name);

// Logs and raises the refusal of a type without a reading of its own.
[[noreturn]] void no_reading_for(std::string const& type_name);

// Reads an argument as T. Types without a reading of their own are refused with exception_invalid_argument.
template <class T>
T to_value(std::string const&) {
    no_reading_for(typeid(T).name());
}

// The text unchanged.
template <>
std::string to_value<std::string>(std::string const& text);
// Only "true" is true.
template <>
bool to_value<bool>(std::string const& text);
// std::stod: std::invalid_argument without a number, std::out_of_range beyond a double.
template <>
double to_value<double>(std::string const& text);
// std::stoul, and std::out_of_range beyond unsigned int (negative numbers included).
template <>
unsigned to_value<unsigned>(std::string const& text);
// By exact name; std::out_of_range for any other text.
template <>
data::OperatingMode::OperatingMode to_value<data::OperatingMode::OperatingMode>(std::string const& text);
template <>
data::TriggerMode::TriggerMode to_value<data::TriggerMode::TriggerMode>(std::string const& text);

// The command table over the live context's private part: which setter each command calls, with its
// arguments read in the order of the command's pattern.
template <class Context>
class commands {
public:
    using handler = std::function<update_future(Context&, arguments_t const&)>;

    // Carries out one command and returns the future of its change. Reading an argument, or the setter, may
    // raise; an unknown command changes nothing and succeeds.
    static update_future execute_command(Context& context, factory::command_wrapper const& command) {
        log_debug("Executing command " + command.command);
        // Never destroyed: made by a script thread, possibly after the exit handler that stops the contexts was
        // registered (sdk stores), so a destructor of its own would run before that handler.
        static auto const& table = *new std::map<std::string, handler> const {
            {"acquisition_setIntegrationTime", with_value<double>(&Context::set_integration_time)},
            {"acquisition_setAutoExposure", with_value<bool>(&Context::set_auto_exp)},
            {"acquisition_setFPS", with_value<double>(&Context::set_fps)},
            {"acquisition_setAveraging", with_value<unsigned>(&Context::set_average)},
            {"acquisition_setAutoExposureCompensation",
             execute_command_const_value(&AutoExposureCalculator::set_auto_exp_comp)},
            {"acquisition_setAutoExposureCompensationFactory",
             execute_command_const_value(&AutoExposureCalculator::set_auto_exp_comp_2)},
            {"operation_setMode", with_value<data::OperatingMode::OperatingMode>(&Context::set_operation_mode)},
            {"acquisition_setIntegrationTimeMultiplier",
             execute_command_with_deviceID<double>(&Context::set_integration_time_multiplier)},
            {"acquisition_setGain", execute_command_with_deviceID<double>(&Context::set_gain)},
            {"acquisition_setPixelFormat", execute_command_with_deviceID<std::string>(&Context::set_pixel_format)},
            {"acquisition_setTriggerMode",
             execute_command_with_deviceID<data::TriggerMode::TriggerMode>(&Context::set_trigger_mode)},
        };
        auto const found = table.find(command.command);
        if (found == table.end()) {
            log_debug("ignoring command on script: " + command.command);
            return common::relayed_types::noop_promise();
        }
        return found->second(context, command.arguments);
    }

private:
    // A setter of the whole context, with "value".
    template <class T, class Setter>
    static handler with_value(Setter setter) {
        return [setter](Context& context, arguments_t const& arguments) {
            return (context.*setter)(to_value<T>(argument(arguments, "value")));
        };
    }

    // A setting of the auto exposure, taken at once.
    template <class Setter>
    static handler execute_command_const_value(Setter setter) {
        return [setter](Context& context, arguments_t const& arguments) {
            ((*context.auto_exposure).*setter)(to_value<double>(argument(arguments, "value")));
            return common::relayed_types::noop_promise();
        };
    }

    // A setter of one device: "value" is read before "deviceID", so that a bad value is the error reported.
    template <class T, class Setter>
    static handler execute_command_with_deviceID(Setter setter) {
        return [setter](Context& context, arguments_t const& arguments) {
            auto const value = to_value<T>(argument(arguments, "value"));
            return (context.*setter)(argument(arguments, "deviceID"), value);
        };
    }
};

}  // namespace vexlar::acquisition::script
