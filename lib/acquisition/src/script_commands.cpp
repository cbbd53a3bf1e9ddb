/*
 * Turns the text arguments of script commands into typed values, one specialization per type, and
 * refuses other types with a logged exception. Errors leave as exceptions, which the script's loop
 * collects.
 */
#include "script_commands.hpp"

#include <limits>
#include <stdexcept>

namespace vexlar::acquisition::script {

std::string argument(arguments_t const& arguments, std::string const& name) {
    auto const found = arguments.find(name);
    return found == arguments.end() ? std::string() : found->second;
}

void no_reading_for(std::string const& type_name) {
    char const* const refusal = "Could not match '{1}'. Invalid argument.";
    log_error(format_t(translate(refusal)) % to_valid_wstr(type_name), "hspex_libs");
    throw common::exception_invalid_argument(
        to_wmsg(get_msgid(format_t(translate(refusal)) % to_valid_wstr(type_name))), 1);
}

template <>
std::string to_value<std::string>(std::string const& text) {
    return text;
}

template <>
bool to_value<bool>(std::string const& text) {
    // A missing argument arrives as empty text and so reads as false, as do "True" and "1".
    return text == "true";
}

template <>
double to_value<double>(std::string const& text) {
    // Empty text raises, so a missing number is an error and not 0. Text after the number is
    // ignored: "12.5ms" gives 12.5.
    return std::stod(text);
}

template <>
unsigned to_value<unsigned>(std::string const& text) {
    auto const value = std::stoul(text);
    // std::stoul takes "-1" as its largest value: that, like anything beyond unsigned, is out of range.
    if (value > std::numeric_limits<unsigned>::max()) throw std::out_of_range("stoul");
    return static_cast<unsigned>(value);
}

template <>
data::OperatingMode::OperatingMode to_value<data::OperatingMode::OperatingMode>(std::string const& text) {
    // An unknown name raises through at(), before any setter is called.
    return data::OperatingMode::dict->at(text);
}

template <>
data::TriggerMode::TriggerMode to_value<data::TriggerMode::TriggerMode>(std::string const& text) {
    return data::TriggerMode::dict->at(text);
}

}  // namespace vexlar::acquisition::script
