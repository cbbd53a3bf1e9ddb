#pragma once
// What the pixel kernels' launchers share: the alignment of the parts of a device block, and the extents the
// kernels take.
#include <cstddef>
#include <cstdint>

namespace vexlar::cuda::userplugin {

// Each part of a device block (the scale cell, a float picture, the mean's scratch) starts on this alignment.
inline constexpr std::size_t block_alignment = 256;

inline std::size_t aligned(std::size_t bytes) {
    return (bytes + block_alignment - 1) / block_alignment * block_alignment;
}

// An extent as the kernels take it.
inline unsigned int extent(std::uint64_t n) { return static_cast<unsigned int>(n); }

}  // namespace vexlar::cuda::userplugin
