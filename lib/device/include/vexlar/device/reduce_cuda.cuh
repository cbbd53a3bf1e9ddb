#pragma once
// The CUDA side of reduce(): include only from .cu units, then instantiate for the unit's reductions.
#include "vexlar/device/reduce.hpp"

#include <cub/device/device_reduce.cuh>
#include <cuda_runtime_api.h>

namespace vexlar::device {

namespace detail {
template <class Reduction>
struct take_op {
    Reduction reduction;
    __device__ typename Reduction::value operator()(typename Reduction::input element) const {
        return reduction.take(element);
    }
};

template <class Reduction>
struct combine_op {
    Reduction reduction;
    __device__ typename Reduction::value operator()(typename Reduction::value a, typename Reduction::value b) const {
        return reduction.combine(a, b);
    }
};

template <class Reduction>
cudaError_t cub_reduce(Reduction const& reduction, void* scratch, std::size_t& scratch_bytes,
                       typename Reduction::input const* elements, std::size_t count, typename Reduction::value* result,
                       stream_t stream) {
    return cub::DeviceReduce::TransformReduce(scratch, scratch_bytes, elements, result, count,
                                              combine_op<Reduction>{reduction}, take_op<Reduction>{reduction},
                                              reduction.initial(), stream);
}
}  // namespace detail

template <class Reduction>
status reduce_scratch_bytes_on_cuda(std::size_t count, std::size_t* bytes) {
    // With no scratch given, CUB only computes the size.
    return static_cast<status>(detail::cub_reduce(Reduction{}, nullptr, *bytes, nullptr, count, nullptr, nullptr));
}

template <class Reduction>
status reduce_on_cuda(Reduction const& reduction, typename Reduction::input const* elements, std::size_t count,
                      typename Reduction::value* result, void* scratch, std::size_t scratch_bytes, stream_t stream) {
    return static_cast<status>(detail::cub_reduce(reduction, scratch, scratch_bytes, elements, count, result, stream));
}

}  // namespace vexlar::device
