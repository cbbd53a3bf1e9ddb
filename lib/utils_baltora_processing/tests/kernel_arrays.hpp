#pragma once
// What the tests of the reflectance and spectral-radiance kernels share: filled arrays, the message of a
// refusal and the correction setting for one scope.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/device/device.hpp"

#include "message_of.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vexlar::kernel_tests {

// CUDA-optimised memory (on the host back end in tests), on `stream` when given.
inline data::MemoryFactory::FactoryArgs device_args(std::optional<device::stream_t> stream = std::nullopt) {
    data::MemoryFactory::FactoryArgs args;
    args.type = 2;
    args.stream = stream;
    return args;
}

// An array of rows × columns × channels, every element `fill`.
template <class T>
std::shared_ptr<data::GenericData<T>> filled(std::uint64_t rows, std::uint64_t columns, std::uint64_t channels, T fill,
                                             data::MemoryFactory::FactoryArgs args = device_args()) {
    auto array = data::GenericData<T>::create(rows, columns, channels, args);
    std::fill_n(array->get_data(), rows * columns * channels, fill);
    return array;
}

using baltora_processing::testing::message_of;

// Sets one property for a scope and then its default; the kernels' host operations read theirs at every call.
class forced_setting {
public:
    forced_setting(std::string id, std::string const& value, std::string default_value)
        : id(std::move(id)), default_value(std::move(default_value)) {
        common::settings_file::instance("").force_property(this->id, value);
    }
    ~forced_setting() { common::settings_file::instance("").force_property(id, default_value); }
    forced_setting(forced_setting const&) = delete;
    forced_setting& operator=(forced_setting const&) = delete;

private:
    std::string id;
    std::string default_value;
};

// "correct_ref_integration_time" for a scope.
inline forced_setting correction(bool on) {
    return forced_setting("correct_ref_integration_time", on ? "true" : "false", "false");
}

// "dark_underflow_tolerance_counts" for a scope.
inline forced_setting tolerance(int counts) {
    return forced_setting("dark_underflow_tolerance_counts", std::to_string(counts), "5");
}

}  // namespace vexlar::kernel_tests
