/*
 * Rescales image arrays in place on their own CUDA streams, in two ways. One scales by a reference
 * mean that is given or measured on the device; the other measures the extremes and derives a
 * factor from them on the host. Both use a temporary device block with the statistic first and any
 * scratch after it. The mean stays on the device, so that path has no wait of its own, while the
 * min-max path must wait for its result before it can compute the factor.
 */
#include "vexlar/cuda/computation/normalize.h"

#include "kernels/normalize.h"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/cuda/computation/image_ops.hpp"
#include "vexlar/cuda/data/NppContext.h"

#include <algorithm>
#include <type_traits>

namespace vexlar::cuda::computation {
namespace {

// A statistic's result lies at the start of its device block and its scratch this far on, which keeps the
// scratch as aligned as the block.
constexpr std::size_t result_slot = 256;

// The block must hold result_slot bytes plus the scratch, and the result must fit in the first 256
// bytes; the largest here is one double or two floats, 8 bytes.
void* scratch_of(void* block) { return static_cast<unsigned char*>(block) + result_slot; }

template <class T>
T* elements_of(vexlar::data::GenericData<T>& array) {
    return static_cast<T*>(array.getMemory()->get_mutable_device());
}

// Measures the minimum and maximum (waiting for them), then queues the stretch.
template <class T>
void stretch(vexlar::data::GenericData<T>& array, cudaStream_t stream, double low, double high) {
    uint64_t const length = array.length();
    NppStreamContext const context = common::cuda::getNppContext(stream);
    if (length == 0) return;
    T* const elements = elements_of(array);
    std::size_t scratch = 0;
    frame::check(image_ops::min_max_scratch_bytes<T>(length, &scratch));
    T found[2];
    frame::with_device_block(result_slot + scratch, stream, [&](void* block) {
        auto* const extremes = static_cast<T*>(block);
        frame::check(
            image_ops::min_max<T>(elements, length, extremes, extremes + 1, scratch_of(block), scratch, context));
        // One copy brings both values, since the minimum and maximum were written side by side at
        // the block's start.
        frame::check(device::memcpy_async(found, extremes, sizeof found, stream));
        // found is read on the host right after this block; without the wait it could still be
        // unset.
        frame::check(device::stream_synchronize(stream));
    });
    auto const [minimum, maximum] = found;

    double const limit = std::is_same_v<T, uint8_t> ? 255.0 : 65535.0;
    // The upper end is held between 1e-5 and the limit: for uint8_t, 300 becomes 255, and 0, a
    // negative value or NaN becomes 1e-5.
    double const top = high > 1e-5 ? std::min(high, limit) : 1e-5;
    float span;
    if constexpr (std::is_floating_point_v<T>)
        span = maximum - minimum;
    else
        span = static_cast<float>(static_cast<int32_t>(maximum) - static_cast<int32_t>(minimum));
    // With low 0, high 255 and uint8_t values from 50 to 101, the factor is 255 / 51 = 5.
    float const factor = static_cast<float>(top - low) / span;
    frame::launch_checked(normalizeMinMaxKernel<T>{elements, static_cast<float>(minimum), factor}, length, stream);
}

}  // namespace

void normalizeInPlaceScaled(std::shared_ptr<vexlar::data::IGenericData> array, float target, float mean,
                            float ceiling) {
    auto const scale_as = [&]<class T>(std::type_identity<T>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<T>>(array);
        if (!typed) return false;
        impl::normalizeInPlaceHelper<T>(std::move(typed), target, mean, ceiling);
        return true;
    };
    // The chain stops at the first matching type. A null array matches none, so it throws here,
    // whereas normalizeMinMaxInPlace returns quietly.
    if (!scale_as(std::type_identity<uint8_t>{}) && !scale_as(std::type_identity<uint16_t>{}) &&
        !scale_as(std::type_identity<float>{}) && !scale_as(std::type_identity<int16_t>{}))
        throw common::exception_cast_error(translate("Invalid data type in normalize kernel!"), 1);
}

void normalizeMinMaxInPlace(std::shared_ptr<vexlar::data::IGenericData> array, double low, double high) {
    if (!array) return;
    cudaStream_t const stream = array->get_cuda_stream();
    auto const stretch_as = [&]<class T>(std::type_identity<T>) {
        auto const typed = std::dynamic_pointer_cast<vexlar::data::GenericData<T>>(array);
        if (typed) stretch(*typed, stream, low, high);
        return typed != nullptr;
    };
    if (stretch_as(std::type_identity<uint8_t>{}) || stretch_as(std::type_identity<uint16_t>{}) ||
        stretch_as(std::type_identity<float>{}))
        return;
    if (std::dynamic_pointer_cast<vexlar::data::GenericData<uint32_t>>(array))
        throw common::exception_not_implemented(
            translate("CUDA image normalization not implemented for 32 bit unsigned!"), 1);
    if (std::dynamic_pointer_cast<vexlar::data::GenericData<double>>(array))
        throw common::exception_not_implemented(
            translate("CUDA image normalization not implemented for double precision floating point!"), 1);
}

namespace impl {

template <class T>
void normalizeInPlaceHelper(std::shared_ptr<vexlar::data::GenericData<T>> array, float target, double mean,
                            float ceiling) {
    cudaStream_t const stream = array->get_cuda_stream();
    uint64_t const length = array->length();
    NppStreamContext const context = common::cuda::getNppContext(stream);
    if (length == 0) return;
    T* const elements = elements_of(*array);
    // A negative mean asks for measuring; zero or above is used as the reference itself.
    bool const measured = mean < 0;  // NaN is taken as given
    std::size_t scratch = 0;
    // With a given mean the scratch stays 0 and the block is just the 256-byte result slot.
    if (measured) frame::check(image_ops::mean_scratch_bytes<T>(length, &scratch));
    frame::with_device_block(result_slot + scratch, stream, [&](void* block) {
        auto* const reference = static_cast<double*>(block);
        if (measured)
            frame::check(image_ops::mean<T>(elements, length, reference, scratch_of(block), scratch, context));
        else
            frame::check(device::memcpy_async(reference, &mean, sizeof mean, stream));
        // The reference is passed as a device address: the kernel reads it after the earlier work
        // on the same stream has written it, so the host never needs a measured value.
        frame::launch_checked(normalizeScaleKernel_inplace<T>{elements, reference, target, ceiling}, length, stream);
    });
}

// Callers in other source files link against these; they cover the four types that
// normalizeInPlaceScaled tries.
template void normalizeInPlaceHelper(std::shared_ptr<vexlar::data::GenericData<uint8_t>>, float, double, float);
template void normalizeInPlaceHelper(std::shared_ptr<vexlar::data::GenericData<uint16_t>>, float, double, float);
template void normalizeInPlaceHelper(std::shared_ptr<vexlar::data::GenericData<float>>, float, double, float);
template void normalizeInPlaceHelper(std::shared_ptr<vexlar::data::GenericData<int16_t>>, float, double, float);

}  // namespace impl
}  // namespace vexlar::cuda::computation
