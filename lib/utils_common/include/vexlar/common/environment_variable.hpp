#pragma once
#include <optional>
#include <string>

namespace vexlar::common {

// Typed access to one environment variable; every query reads the environment afresh.
class environment_variable {
public:
    environment_variable(std::string const& name, std::string const& description);

    std::string get_name() const;
    std::string get_description() const;
    bool exists() const;
    std::optional<std::string> get_optional() const;
    // The value; logs an error and raises exception_environment_variable_not_found when it is not set.
    std::string get_value() const;

private:
    std::string name;
    std::string description;
};

namespace impl {
char const* get_env_var(std::string const& name);
std::string get_description_for_exception(environment_variable const& variable);
}  // namespace impl

}  // namespace vexlar::common
