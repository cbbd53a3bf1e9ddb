#pragma once
// Settings read where a broken settings directory must not stop the caller: the default serves instead.
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/settings_file.hpp"

#include <string>
#include <type_traits>

namespace vexlar::cuda::data {

template <class T>
auto settings_or_default(common::key_default<std::string_view, T> const& key) {
    using value_t = std::conditional_t<std::is_same_v<T, std::string_view>, std::string, T>;
    try {
        auto const& settings = common::settings_file::instance("");
        if constexpr (std::is_same_v<T, double>)
            return settings.get<double>(std::string(key.name), key.default_value);
        else
            return value_t(settings.get(key));
    } catch (...) {
        common::exception_handler("Settings unreadable; using the default of " + std::string(key.name),
                                  common::level::warning, false);
        return value_t(key.default_value);
    }
}

}  // namespace vexlar::cuda::data
