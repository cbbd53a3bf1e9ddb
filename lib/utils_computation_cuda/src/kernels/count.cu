// The CUDA instances of the element count's reductions; its store is instantiated with the accumulation's.
#include "element_types.hpp"
#include "kernels/count.h"
#include "vexlar/device/reduce_cuda.cuh"

namespace vexlar::device {

using cuda::computation::count_near;

#define HSPEX_COUNT(T)                                                                                        \
    template status reduce_scratch_bytes_on_cuda<count_near<T>>(std::size_t, std::size_t*);                   \
    template status reduce_on_cuda(count_near<T> const&, T const*, std::size_t, count_near<T>::value*, void*, \
                                   std::size_t, stream_t);
HSPEX_FOR_ELEMENT_TYPES(HSPEX_COUNT)
#undef HSPEX_COUNT

}  // namespace vexlar::device
