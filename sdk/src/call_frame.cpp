#include "call_frame.hpp"

#include <climits>
#include <cstring>
#include <exception>
#include <string>

namespace vexlar::sdk {

common::exception_invalid_argument missing_argument(char const* name, char const* function) {
    return common::exception_invalid_argument(
        to_wmsg("input '" + std::string(name) + "' cannot be NULL in function: " + function), 1);
}

common::exception_unhandled_error unhandled_error(char const* function) {
    return common::exception_unhandled_error(to_wmsg("unhandled exception in funciton: " + std::string(function)), 1);
}

common::exception_invalid_argument argument_out_of_range(char const* name, char const* function) {
    return common::exception_invalid_argument(
        translate("input '" + std::string(name) + "' is out of range in function: " + function), 1);
}

std::string checked_utf8(char const* text, char const* name, char const* function) {
    if (text == nullptr) throw missing_argument(name, function);
    // Strictly: the wide conversion would drop a sequence cut at the very end.
    if (!is_utf8(text)) throw argument_out_of_range(name, function);
    return text;
}

std::filesystem::path path_argument(char const* text, char const* name, char const* function) {
    if (text == nullptr) throw missing_argument(name, function);
    // No system call takes a longer path; strnlen stops looking there.
    if (::strnlen(text, PATH_MAX) == PATH_MAX) throw argument_out_of_range(name, function);
    return std::filesystem::path(checked_utf8(text, name, function));
}

std::string checked_locale_name(char const* locale, char const* name, char const* function) {
    if (!plausible_locale_name(locale)) throw argument_out_of_range(name, function);
    return locale;
}

namespace {

// An exception vector says only that several things failed: its first inner failure of the library's own
// family says what and why.
void report(common::exception_base const& error) {
    if (auto const* vector = dynamic_cast<common::exception_vector const*>(&error)) {
        for (auto const& inner : vector->exceptions) {
            if (!inner) continue;
            try {
                std::rethrow_exception(inner);
            } catch (common::exception_base const& cause) {
                return report(cause);
            } catch (...) {  // a foreign one names nothing the caller could act on
            }
        }
    }
    ErrorHandler::getInst().set_exception(error);
}

}  // namespace

namespace detail {

void report_missing_argument(char const* name, char const* function) {
    auto const error = missing_argument(name, function);
    log_debug(get_msgid(error.message));
    ErrorHandler::getInst().set_exception(error);
}

void report_current_exception(char const* function) noexcept {
    try {
        log_debug("error in " + std::string(function));
        try {
            throw;
        } catch (common::exception_base const& error) {
            report(error);
        } catch (...) {
            // Foreign exceptions are reported by the function's name only; their own text may hold anything.
            ErrorHandler::getInst().set_exception(unhandled_error(function));
        }
    } catch (...) {  // a failure while reporting must not cross the C boundary
    }
}

}  // namespace detail
}  // namespace vexlar::sdk
