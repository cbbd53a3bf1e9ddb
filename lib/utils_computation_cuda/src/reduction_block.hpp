#pragma once
// Whole-array reductions of the operations into stream-ordered device memory of their own: the result first,
// then the reduction's scratch.
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/IGenericData.h"
#include "vexlar/device/reduce.hpp"

#include <cstddef>
#include <cstdint>

namespace vexlar::cuda::computation {

// Bytes rounded up to whole 256-byte slots, so that what follows them keeps the alignment device code wants.
inline std::size_t padded_to_slots(std::size_t bytes) {
    constexpr std::size_t slot = 256;
    return (bytes + slot - 1) / slot * slot;
}

// Refuses, with `text`, an output that is not the single element a reduction writes.
inline void require_one_element(vexlar::data::IGenericData const& output, char const* text) {
    if (output.getColumns() != 1 || output.getRows() != 1 || output.getChannels() != 1)
        throw common::exception_invalid_argument(translate(text), 1);
}

// Queues the reduction of `count` elements into a block on the work stream, then finish(the result's device
// address); the block is released behind what finish queued.
template <class Reduction, class Finish>
void reduce_into_block(Reduction const& reduction, typename Reduction::input const* elements, std::uint64_t count,
                       cudaStream_t work, Finish&& finish) {
    using value = typename Reduction::value;
    std::size_t scratch = 0;
    frame::check(device::reduce_scratch_bytes<Reduction>(count, &scratch));
    std::size_t const result_bytes = padded_to_slots(sizeof(value));
    frame::with_device_block(result_bytes + scratch, work, [&](void* block) {
        auto* const result = static_cast<value*>(block);
        frame::check(device::reduce(reduction, elements, count, result, static_cast<char*>(block) + result_bytes,
                                    scratch, work));
        finish(static_cast<value const*>(result));
    });
}

}  // namespace vexlar::cuda::computation
