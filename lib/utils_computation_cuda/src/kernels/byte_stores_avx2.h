#pragma once
// Host loops, built for AVX2, for the kernels whose float results become bytes: each gives the bytes of its
// kernel's operator() on the indices it takes (the selects of the window, ramps and store as minima and
// maxima in the same order, so that NaN and the saturation points come out alike; a test compares every
// float), then packs sixteen results with saturating packs and, for colours, one shuffle per channel into RGB.
// Each returns how many leading indices of `count` it took (whole groups of sixteen); the kernel's own loop
// does the rest.
#include <cstddef>
#include <cstdint>

namespace vexlar::cuda::computation {

// kernel_jet_cm<float, uint8_t>.
std::size_t jet_bytes_avx2(float const* source, std::uint8_t* destination, float minimum, float range, float scale,
                           std::size_t count);
// convertToKernel<float, uint8_t, Scaled>: truncate_saturated<uint8_t>(x), or of x * scale when scaled.
std::size_t float_bytes_avx2(float const* source, std::uint8_t* destination, float const* scale, std::size_t count);

}  // namespace vexlar::cuda::computation
