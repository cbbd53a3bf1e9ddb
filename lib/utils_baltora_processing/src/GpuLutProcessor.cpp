/*
 * Assembles a cube and its info layer from a raw frame and a look-up table with two CUDA kernels.
 * processPrepared creates the outputs and hands them to cudaCubalizePrepared, which checks the
 * arguments, moves the arrays to device memory and selects the queue instantiation for the raw and
 * cube element types. queue then launches one kernel over the cube's elements and one over its
 * pixels, linked by a temporary array of 16-bit flags.
 */
#include "vexlar/baltora_processing/GpuLutProcessor.hpp"

#include "kernels/cubalize.h"
#include "lut_call.hpp"
#include "vexlar/baltora_processing/dim3_from_generic_data.hpp"
#include "vexlar/cuda/data/MemoryCudaOptimized.h"
#include "vexlar/device/check.hpp"

namespace vexlar::cuda::baltora {
namespace {

using baltora_processing::detail::lut_call;
using baltora_processing::kernels::cubalize_element;
using baltora_processing::kernels::reduce_info_layer;

// Used both to create the outputs and to move the inputs, so that the two ask for the same kind of
// memory.
vexlar::data::MemoryFactory::FactoryArgs device_args() {
    vexlar::data::MemoryFactory::FactoryArgs args;
    args.type = 2;
    args.pinned = true;
    return args;
}

// The cast is unchecked: T must be the array's real element type, which the type visit in
// cudaCubalizePrepared supplies for the cube.
template <class T>
T* mutable_device(vexlar::data::IGenericData const& array) {
    return static_cast<T*>(array.getMemory()->get_mutable_device());
}

// A null array becomes a null pointer, which is how absent info_in and factors reach the kernel.
template <class T>
T const* const_device(vexlar::data::IGenericData const* array) {
    return array != nullptr ? static_cast<T const*>(array->getMemory()->get_const_device()) : nullptr;
}

// Queues the element kernel on the cube's stream and the reduction on the info layer's. The element flags live
// in stream-ordered memory taken on the cube's stream and given back on the info layer's stream behind the
// reduction that reads them.
template <class TIn, class TOut>
void queue(lut_call const& call) {
    cudaStream_t const cube_stream = call.cube->get_cuda_stream();
    cudaStream_t const info_stream = call.info->get_cuda_stream();
    device::dim3 const cube_size = dim3_from_generic_data(call.cube);
    // Widened before multiplying: 2048 x 2048 x 1024 elements are 2^32, which would wrap to 0 in
    // 32 bits.
    std::size_t const pixels = std::size_t{cube_size.x} * cube_size.y;
    std::size_t const elements = pixels * cube_size.z;
    // With any dimension zero this returns before the allocation and both launches, so the info
    // layer is not written either.
    if (elements == 0) return;

    // Both kernels are built before the flags are allocated, so an exception here leaves nothing
    // to release. The template arguments run output first, the reverse of queue. A channel of -1
    // stands for none given.
    cubalize_element<TOut, TIn> const element{mutable_device<TOut>(*call.cube),
                                              nullptr,
                                              const_device<TIn>(call.raw.get()),
                                              const_device<vexlar::baltora_common::lut_data_t>(call.lut.get()),
                                              const_device<std::uint16_t>(call.info_in.get()),
                                              const_device<float>(call.factors.get()),
                                              cube_size,
                                              dim3_from_generic_data(call.raw),
                                              call.cube_strides,
                                              call.lut_strides,
                                              call.channel ? static_cast<std::int64_t>(*call.channel) : -1};
    reduce_info_layer const reduction{nullptr, mutable_device<std::uint16_t>(*call.info), cube_size, call.info_strides};

    void* flags = nullptr;
    HSPEX_CUDA_CHECK(device::malloc_async(&flags, elements * sizeof(std::uint16_t), cube_stream));
    // The stream a failure must free the flags on: the cube's until the info stream has been made
    // to wait, the info layer's from then on.
    cudaStream_t release_on = cube_stream;
    try {
        auto queued_element = element;
        queued_element.element_flags = static_cast<std::uint16_t*>(flags);
        HSPEX_CUDA_CHECK(device::launch(queued_element, elements, cube_stream));
        // Without this wait the reduction could read flags that the element kernel has not written
        // yet, as the two streams may differ.
        data::MemoryCudaOptimized::wait_for_stream(info_stream, cube_stream);
        release_on = info_stream;
        auto queued_reduction = reduction;
        queued_reduction.element_flags = static_cast<std::uint16_t const*>(flags);
        HSPEX_CUDA_CHECK(device::launch(queued_reduction, pixels, info_stream));
    } catch (...) {
        // The first failure is the one to report.
        if (device::free_async(flags, release_on) != device::success) device::get_last_error();
        throw;
    }
    // Kept outside the try block, so that a failing release is not followed by a second one of the
    // same flags.
    HSPEX_CUDA_CHECK(device::free_async(flags, info_stream));
}

}  // namespace

vexlar::baltora_common::cubalize_return_t GpuLutProcessor::processPrepared(
    std::shared_ptr<vexlar::data::IGenericData const> raw, std::shared_ptr<vexlar::data::IGenericData const> info_in,
    std::shared_ptr<vexlar::data::IGenericData const> factors, std::shared_ptr<vexlar::data::IGenericData const> lut,
    vexlar::baltora_common::offsets const& offsets, vexlar::baltora_common::ProcessingDataType type,
    std::optional<unsigned long> channel) {
    // Must come before the call below, which moves raw and lut away. The offsets and the type are
    // needed only here.
    auto result =
        baltora_processing::detail::create_outputs(raw.get(), lut.get(), offsets, type, channel, device_args());
    cudaCubalizePrepared(result.cube, result.info, std::move(raw), std::move(lut), std::move(info_in),
                         std::move(factors), channel);
    return result;
}

// The table comes before info_in here, while processPrepared takes it last. All four inputs have
// the same pointer type, so swapped arguments would still compile.
void cudaCubalizePrepared(std::shared_ptr<vexlar::data::IGenericData> cube,
                          std::shared_ptr<vexlar::data::IGenericData> info,
                          std::shared_ptr<vexlar::data::IGenericData const> raw,
                          std::shared_ptr<vexlar::data::IGenericData const> lut,
                          std::shared_ptr<vexlar::data::IGenericData const> info_in,
                          std::shared_ptr<vexlar::data::IGenericData const> factors,
                          std::optional<unsigned long> channel) {
    lut_call const call =
        baltora_processing::detail::checked_call(std::move(cube), std::move(info), std::move(raw), std::move(lut),
                                                 std::move(info_in), std::move(factors), channel);
    // Checked first, so that a refused call moves nothing. Arrays already there (the table) stay.
    for (vexlar::data::IGenericData const* array : call.arrays())
        if (array != nullptr) array->moveTo(device_args());
    // Two nested visits turn the runtime element types into template arguments, so queue is
    // instantiated for every pair of visited types.
    baltora_processing::detail::visit_element_type(call.raw_type, [&]<class TIn>(std::type_identity<TIn>) {
        baltora_processing::detail::visit_element_type(
            call.cube_type, [&]<class TOut>(std::type_identity<TOut>) { queue<TIn, TOut>(call); });
    });
}

void cudaCubalize(std::shared_ptr<vexlar::data::IGenericData> cube, std::shared_ptr<vexlar::data::IGenericData> info,
                  std::shared_ptr<vexlar::data::IGenericData const> raw,
                  std::shared_ptr<vexlar::data::IGenericData const> lut, std::optional<unsigned long> channel) {
    cudaCubalizePrepared(std::move(cube), std::move(info), std::move(raw), std::move(lut), {}, {}, channel);
}

}  // namespace vexlar::cuda::baltora
