/*
 * Fills an array's device memory with one byte value, queued on the array's stream, after refusing
 * arrays of constant elements; a null array is ignored.
 */
#include "vexlar/cuda/computation/setTo.h"

#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/GenericData.h"

namespace vexlar::cuda::computation {
namespace {

// Whether the array is read-only, among all the element types arrays are made for.
template <class... T>
bool read_only(vexlar::data::IGenericData const& array) {
    // The pointer form of dynamic_cast yields null on a mismatch, and the fold stops at the first
    // match.
    return (... || (dynamic_cast<vexlar::data::GenericData<T const> const*>(&array) != nullptr));
}

}  // namespace

void setTo(std::shared_ptr<vexlar::data::IGenericData> array, unsigned char value) {
    if (!array) return;
    if (read_only<uint8_t, uint16_t, uint32_t, uint64_t, int8_t, int16_t, int32_t, int64_t, char, float, double>(
            *array))
        throw common::exception_cast_error_dynamic(translate("Cannot use setTo on GenericData of constant data!"), 1);
    cudaStream_t const stream = array->get_cuda_stream();
    std::size_t const bytes = array->totalBytes();
    if (bytes == 0) return;
    // The value goes into bytes, not elements: 1 turns a uint16_t element into 0x0101, which is
    // 257.
    frame::check(device::memset_async(array->getMemory()->get_mutable_device(), value, bytes, stream));
}

}  // namespace vexlar::cuda::computation
