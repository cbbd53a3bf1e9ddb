#pragma once
// Per-pixel merge of one-channel sources into the channels of one array, each value clipped from above and
// converted on the way.
#include "kernels/element_arithmetic.h"

#include <cstdint>

namespace vexlar::cuda::computation {

// `sources` is a device table of the sources' element addresses, one per destination channel.
template <class S, class D>
struct kernel_merge_channels {
    S const* const* sources;
    D* destination;
    std::uint64_t channels;
    float ceiling;

    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        D* const to = destination + pixel * channels;
        for (std::uint64_t k = 0; k < channels; ++k)
            to[k] = store<D>(clip_to_ceiling(to_single(sources[k][pixel]), ceiling));
    }
};

}  // namespace vexlar::cuda::computation
