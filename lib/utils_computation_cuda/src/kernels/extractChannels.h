#pragma once
// Per-pixel copies of chosen channels, bit for bit. Indices are 64-bit.
#include "vexlar/device/launch.hpp"

#include <cstdint>

namespace vexlar::cuda::computation {

// One channel of each pixel into a one-channel array.
template <class T>
struct extractChannelKernel {
    T const* source;
    T* destination;
    std::uint64_t source_channels;
    unsigned channel;

    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        destination[pixel] = source[pixel * source_channels + channel];
    }
};

// The listed channels of each pixel, in list order; `channels` is a device copy of the list.
template <class T>
struct kernel_extract_channels {
    T const* source;
    T* destination;
    unsigned const* channels;
    std::uint64_t source_channels;
    std::uint64_t count;

    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        T const* const from = source + pixel * source_channels;
        T* const to = destination + pixel * count;
        for (std::uint64_t k = 0; k < count; ++k) to[k] = from[channels[k]];
    }
};

}  // namespace vexlar::cuda::computation
