#pragma once
// What the tests of the reflectance and spectral-radiance kernels share: filled arrays, the message of a
// refusal and the correction setting for one scope.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/device/device.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// The message id of the exception_invalid_argument that `call` raises, or what else happened.
inline std::string message_of(std::function<void()> const& call) {
    try {
        call();
    } catch (common::exception_invalid_argument const& error) {
        return get_msgid(error.message);
    } catch (std::exception const& error) {
        return std::string("other exception: ") + error.what();
    }
    return "no exception";
}

// Switches "correct_ref_integration_time" for one scope; the kernels' host operations read it at every call.
class correction {
public:
    explicit correction(bool on) { set(on); }
    ~correction() { set(false); }
    correction(correction const&) = delete;
    correction& operator=(correction const&) = delete;

private:
    static void set(bool on) {
        common::settings_file::instance("").force_property("correct_ref_integration_time", on ? "true" : "false");
    }
};

}  // namespace vexlar::kernel_tests
