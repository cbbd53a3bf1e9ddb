#include "vexlar/cuda/computation/image_ops.hpp"

#include "kernels/image_ops.h"
#include "vexlar/cuda/data/NppContext.h"
#include "vexlar/device/reduce.hpp"

namespace vexlar::cuda::image_ops {
namespace {

// The scratch starts with the reduction's result, padded to the alignment the reduction's own scratch wants.
constexpr std::size_t result_slot = 256;

template <class Reduction>
device::status scratch_bytes(std::uint64_t count, std::size_t* bytes) {
    device::status const status = device::reduce_scratch_bytes<Reduction>(count, bytes);
    if (status == device::success) *bytes += result_slot;
    return status;
}

// Reduces the elements into the scratch's result slot, then has `hand_out` copy the result out on the device.
template <class Reduction, class HandOut>
device::status reduce_then(typename Reduction::input const* elements, std::uint64_t count, void* scratch,
                           std::size_t scratch_bytes, cudaStream_t stream, HandOut hand_out) {
    if (scratch_bytes < result_slot) {
        device::set_last_error(device::error_invalid_value);
        return device::error_invalid_value;
    }
    auto* const result = static_cast<typename Reduction::value*>(scratch);
    device::status const status = device::reduce(Reduction{}, elements, count, result,
                                                 static_cast<unsigned char*>(scratch) + result_slot,
                                                 scratch_bytes - result_slot, stream);
    if (status != device::success) return status;
    return device::launch(hand_out(result), 1, stream);
}

}  // namespace

template <class T>
device::status mean_scratch_bytes(std::uint64_t count, std::size_t* bytes) {
    return scratch_bytes<sum_of<T>>(count, bytes);
}

template <class T>
device::status mean(T const* elements, std::uint64_t count, double* result, void* scratch, std::size_t scratch_bytes,
                    NppStreamContext const& context) {
    return reduce_then<sum_of<T>>(elements, count, scratch, scratch_bytes, context.hStream,
                                  [&](sum_type<T> const* sum) { return write_mean<T>{sum, count, result}; });
}

template <class T>
device::status min_max_scratch_bytes(std::uint64_t count, std::size_t* bytes) {
    return scratch_bytes<extremes_of<T>>(count, bytes);
}

template <class T>
device::status min_max(T const* elements, std::uint64_t count, T* minimum, T* maximum, void* scratch,
                       std::size_t scratch_bytes, NppStreamContext const& context) {
    return reduce_then<extremes_of<T>>(elements, count, scratch, scratch_bytes, context.hStream,
                                       [&](extremes<T> const* found) {
                                           return write_extremes<T>{found, minimum, maximum};
                                       });
}

#define HSPEX_MEAN(T)                                                                                \
    template device::status mean_scratch_bytes<T>(std::uint64_t, std::size_t*);                      \
    template device::status mean<T>(T const*, std::uint64_t, double*, void*, std::size_t,            \
                                    NppStreamContext const&);
#define HSPEX_MIN_MAX(T)                                                                             \
    template device::status min_max_scratch_bytes<T>(std::uint64_t, std::size_t*);                   \
    template device::status min_max<T>(T const*, std::uint64_t, T*, T*, void*, std::size_t,         \
                                       NppStreamContext const&);
HSPEX_FOR_MEAN_TYPES(HSPEX_MEAN)
HSPEX_FOR_MIN_MAX_TYPES(HSPEX_MIN_MAX)
#undef HSPEX_MIN_MAX
#undef HSPEX_MEAN

}  // namespace vexlar::cuda::image_ops
