#pragma once
// Inputs of the GPU-operation benchmarks: a fixed pattern of values, and arrays already on the device so that
// the timed calls move nothing there.
#include "vexlar/data/GenericData.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

inline std::vector<float> pattern(std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>((i * 7919) % 1000) * 0.25f;
    return values;
}

// The values in CUDA-optimised memory, already on the device.
template <class T>
std::shared_ptr<vexlar::data::GenericData<T>> gpu_array(std::size_t r, std::size_t c, std::size_t k,
                                                        std::vector<T> const& values) {
    auto array = vexlar::data::GenericData<T>::create(r, c, k, {2, true, std::nullopt, false});
    std::ranges::copy(values, static_cast<T*>(array->getMemory()->get_mutable()));
    array->getMemory()->get_const_device();
    return array;
}
