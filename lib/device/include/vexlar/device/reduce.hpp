#pragma once
// Reductions through the device layer: CUB's on the CUDA back end (see reduce_cuda.cuh, which only .cu units
// include), a plain loop on the host back end. A reduction is a functor type with
//   using input = ...; using value = ...;
//   HSPEX_HOST_DEVICE value initial() const;
//   HSPEX_HOST_DEVICE value take(input element) const;
//   HSPEX_HOST_DEVICE value combine(value, value) const;   // associative and commutative
// whose result is combine over take(element) of every element, starting from initial().
#include "vexlar/device/launch.hpp"

#include <cstddef>

namespace vexlar::device {

// Defined in reduce_cuda.cuh; each reduction's .cu unit instantiates them for its functor.
template <class Reduction>
status reduce_scratch_bytes_on_cuda(std::size_t count, std::size_t* bytes);
template <class Reduction>
status reduce_on_cuda(Reduction const& reduction, typename Reduction::input const* elements, std::size_t count,
                      typename Reduction::value* result, void* scratch, std::size_t scratch_bytes, stream_t stream);

// The device scratch bytes a reduction of `count` elements needs, answered on the host without queuing
// anything (the host back end needs none).
template <class Reduction>
status reduce_scratch_bytes([[maybe_unused]] std::size_t count, std::size_t* bytes) {
#ifdef HSPEX_HAVE_CUDA
    if (active_backend() == backend::cuda) return reduce_scratch_bytes_on_cuda<Reduction>(count, bytes);
#endif
    *bytes = 0;
    return success;
}

// Queues the reduction of `count` elements (device addresses) into *result (a device address) on the stream,
// with at least reduce_scratch_bytes() bytes of device scratch.
template <class Reduction>
status reduce(Reduction const& reduction, typename Reduction::input const* elements, std::size_t count,
              typename Reduction::value* result, void* scratch, std::size_t scratch_bytes, stream_t stream) {
    return on_backend(
        [&] {
            if (status const refused = host_call_status(host_call::reduce, stream); refused != success)
                return refused;
            // Independent partial results, as the GPU keeps them, let the host overlap the combines.
            constexpr std::size_t lanes = 8;
            Reduction const local = reduction;
            typename Reduction::value partial[lanes];
            for (auto& each : partial) each = local.initial();
            std::size_t index = 0;
            for (; index + lanes <= count; index += lanes)
                for (std::size_t lane = 0; lane < lanes; ++lane)
                    partial[lane] = local.combine(partial[lane], local.take(elements[index + lane]));
            for (; index < count; ++index) partial[0] = local.combine(partial[0], local.take(elements[index]));
            for (std::size_t lane = 1; lane < lanes; ++lane) partial[0] = local.combine(partial[0], partial[lane]);
            *result = partial[0];
            return success;
        },
        [&] { return reduce_on_cuda(reduction, elements, count, result, scratch, scratch_bytes, stream); });
}

}  // namespace vexlar::device
