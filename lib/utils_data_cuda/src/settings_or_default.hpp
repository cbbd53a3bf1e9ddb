#pragma once
// Settings read where a broken settings directory must not stop the caller: the default serves instead.
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/settings_file.hpp"

#include <string>
#include <type_traits>

namespace vexlar::cuda::data {

template <class T>
T settings_or_default(common::key_default<std::string, T> const& key) {
    try {
        auto const& settings = common::settings_file::instance("");
        if constexpr (std::is_same_v<T, double>)
            return settings.get<double>(key.name, key.default_value);
        else
            return settings.get(key);
    } catch (...) {
        common::exception_handler("Settings unreadable; using the default of " + key.name, common::level::warning,
                                  false);
        return key.default_value;
    }
}

}  // namespace vexlar::cuda::data
