#pragma once
// The CUDA side of sort_keys(): include only from .cu units, then instantiate for the unit's key types. CUB's
// radix sort over all key bits orders as sort_key.hpp does and counts in 64 bits.
#include "vexlar/device/sort.hpp"

#include <cub/device/device_radix_sort.cuh>
#include <cuda_runtime_api.h>

namespace vexlar::device {

template <class Key>
status sort_scratch_bytes_on_cuda(std::size_t count, std::size_t* bytes) {
    // With no scratch given, CUB only computes the size.
    return static_cast<status>(cub::DeviceRadixSort::SortKeys(nullptr, *bytes, static_cast<Key const*>(nullptr),
                                                              static_cast<Key*>(nullptr),
                                                              static_cast<std::int64_t>(count)));
}

template <class Key>
status sort_keys_on_cuda(Key const* keys, Key* sorted, std::size_t count, void* scratch, std::size_t scratch_bytes,
                         stream_t stream) {
    return static_cast<status>(cub::DeviceRadixSort::SortKeys(scratch, scratch_bytes, keys, sorted,
                                                              static_cast<std::int64_t>(count), 0,
                                                              static_cast<int>(8 * sizeof(Key)), stream));
}

}  // namespace vexlar::device
