#pragma once
// Byte copy between pinned host and device memory in one address space, run through the device layer.
#include "vexlar/device/launch.hpp"

#include <cstdint>

namespace vexlar::cuda::data {

struct copy_bytes {
    uint8_t* destination;
    uint8_t const* source;

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const { destination[index] = source[index]; }
};

}  // namespace vexlar::cuda::data
