/*
 * Reads one environment variable, named when the object is built, and offers three ways to ask for
 * it: whether it exists, its value if there is one, or its value with an exception when it is
 * missing. Each question looks into the environment again, so a change made in between is seen.
 * The description serves only the log message about a missing variable.
 */
#include "vexlar/common/environment_variable.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

#include <boost/locale/format.hpp>
#include <cstdlib>

namespace vexlar::common {

environment_variable::environment_variable(std::string const& name, std::string const& description)
    : name(name), description(description) {}

std::string environment_variable::get_name() const { return name; }

std::string environment_variable::get_description() const { return description; }

// A variable set to an empty string exists; only an unset one gives a null pointer.
bool environment_variable::exists() const { return impl::get_env_var(name) != nullptr; }

std::optional<std::string> environment_variable::get_optional() const {
    char const* value = impl::get_env_var(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, because the pointer from getenv may become invalid when the environment is
    // changed.
    return std::string(value);
}

std::string environment_variable::get_value() const {
    if (auto value = get_optional()) return *value;
    // The exception carries neither name nor description, so the log entry is where both can be
    // found.
    log_error(format_t(translate("Environment variable '{1}' not found: {2}.")) % to_wstr(name) %
                  to_wstr(impl::get_description_for_exception(*this)),
              "hspex_libs");
    throw exception_environment_variable_not_found(translate("environment variable not found exception"), 1);
}

namespace impl {

char const* get_env_var(std::string const& name) { return std::getenv(name.c_str()); }

std::string get_description_for_exception(environment_variable const& variable) {
    std::string const description = variable.get_description();
    if (description.empty()) return {};
    return " Description of variable: \"" + description + "\"";
}

}  // namespace impl
}  // namespace vexlar::common
