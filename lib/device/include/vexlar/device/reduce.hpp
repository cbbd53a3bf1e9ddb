#pragma once
// Reductions through the device layer: CUB's on the CUDA back end (see reduce_cuda.cuh, which only .cu units
// include), a plain loop on the host back end. A reduction is a functor type with
//   using input = ...; using value = ...;
//   HSPEX_HOST_DEVICE value initial() const;
//   HSPEX_HOST_DEVICE value take(input element) const;
//   HSPEX_HOST_DEVICE value combine(value, value) const;   // associative and commutative
// whose result is combine over take(element) of every element, starting from initial(). A reduction may add
//   HSPEX_HOST_DEVICE value fold(value partial, input element) const;
// giving combine(partial, take(element)) for a partial that began at initial() and has only folded elements,
// when knowing that makes a cheaper step; the host back end then uses it.
#include "vexlar/device/launch.hpp"

#include <cstddef>

namespace vexlar::device {

namespace detail {

template <class Reduction>
HSPEX_HOST_DEVICE typename Reduction::value fold(Reduction const& reduction, typename Reduction::value partial,
                                                 typename Reduction::input element) {
    if constexpr (requires { reduction.fold(partial, element); })
        return reduction.fold(partial, element);
    else
        return reduction.combine(partial, reduction.take(element));
}

// Independent partial results, as the GPU keeps them, let the host overlap the steps: element i of each whole
// block of eight goes to partial i, the rest to partial 0, and the partials are combined in order. Whole blocks
// are taken sixteen at a time, each partial folding its sixteen elements in order, so that the partials stay
// in registers (one vector per field) through them.
template <class Reduction>
HSPEX_HOST_LOOP typename Reduction::value reduce_on_host(Reduction const& reduction,
                                                         typename Reduction::input const* elements, std::size_t count) {
    constexpr std::size_t lanes = 8, blocks = 16;
    Reduction const local = reduction;
    typename Reduction::value partial[lanes];
    for (auto& each : partial) each = local.initial();
    std::size_t index = 0;
    for (; index + blocks * lanes <= count; index += blocks * lanes)
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            typename Reduction::value running = partial[lane];
            for (std::size_t block = 0; block < blocks; ++block)
                running = fold(local, running, elements[index + block * lanes + lane]);
            partial[lane] = running;
        }
    for (; index + lanes <= count; index += lanes)
        for (std::size_t lane = 0; lane < lanes; ++lane)
            partial[lane] = fold(local, partial[lane], elements[index + lane]);
    for (; index < count; ++index) partial[0] = fold(local, partial[0], elements[index]);
    for (std::size_t lane = 1; lane < lanes; ++lane) partial[0] = local.combine(partial[0], partial[lane]);
    return partial[0];
}

}  // namespace detail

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
            if (status const refused = host_call_status(host_call::reduce, stream); refused != success) return refused;
            *result = detail::reduce_on_host(reduction, elements, count);
            return success;
        },
        [&] { return reduce_on_cuda(reduction, elements, count, result, scratch, scratch_bytes, stream); });
}

}  // namespace vexlar::device
