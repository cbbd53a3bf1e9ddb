#pragma once
// The dark subtraction of the GPU as a functor for device::launch: one call per cube pixel, all its channels
// and its info word. Values are on the scale of 12-bit counts: 8-bit elements count sixteen-fold.
#include "vexlar/device/dim3.hpp"
#include "vexlar/device/launch.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vexlar::baltora_processing::kernels {

// A scaled dark value above this is held there: the difference stays inside 32 bits whatever the ratio.
inline constexpr float dark_product_limit = 1073741824.0f;  // 2^30

// Flag of a dark problem at a pixel; a saturated dark sample (flag 1 of the dark's info) becomes this flag.
inline constexpr std::uint16_t dark_problem_flag = 8;

template <class TCube, class TDark, class TInfo>
struct darkSubtractKernel {
    TCube* cube;
    TInfo* info;
    TDark const* dark;
    TInfo const* dark_info;
    std::int32_t tolerance;
    bool correct;  // scale the dark by `ratio`; the host sets it only for a finite, positive ratio
    float ratio;
    device::dim3 cube_size;
    device::dim3 info_size;

    HSPEX_HOST_DEVICE void operator()(std::size_t t) const {
        std::size_t const pixel = t / info_size.z;
        std::size_t const x = pixel % info_size.x;
        std::size_t const y = pixel / info_size.x;
        if (x >= cube_size.x || y >= cube_size.y) return;

        std::size_t const word = (y * info_size.x + x) * info_size.z;
        TInfo dark_flags = dark_info[word];
        if ((dark_flags & 1) != 0) dark_flags = static_cast<TInfo>((dark_flags & ~TInfo{1}) | dark_problem_flag);
        TInfo flags = static_cast<TInfo>(info[word] | dark_flags);

        std::size_t const first = (y * cube_size.x + x) * cube_size.z;
        for (std::size_t c = 0; c < cube_size.z; ++c) {
            std::size_t const e = first + c;
            std::int32_t const a = std::is_same_v<TCube, std::uint8_t> ? std::int32_t{cube[e]} * 16 : cube[e];
            float b =
                std::is_same_v<TDark, std::uint8_t> ? static_cast<float>(dark[e]) * 16.0f : static_cast<float>(dark[e]);
            if (correct) b *= ratio;
            std::int32_t const subtrahend =
                b >= dark_product_limit ? static_cast<std::int32_t>(dark_product_limit) : static_cast<std::int32_t>(b);
            std::int32_t const diff = a - subtrahend;
            if (diff < 0 && std::int64_t{diff} < -std::int64_t{tolerance}) flags |= dark_problem_flag;
            if (diff < 0) {
                cube[e] = 0;
            } else if constexpr (std::is_same_v<TCube, std::uint8_t>) {
                cube[e] = static_cast<TCube>(diff >> 4);
            } else {
                cube[e] = static_cast<TCube>(diff);
            }
        }
        info[word] = flags;
    }
};

}  // namespace vexlar::baltora_processing::kernels
