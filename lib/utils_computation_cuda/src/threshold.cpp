/*
 * Compares a one-channel source with a limit and writes, for each element, either its converted
 * value or a fill value to a one-channel destination of equal size. Threshold and fill arrive as
 * double and stay so while two lookups settle the source type and then the destination type; the
 * typed step checks the shapes, converts both numbers and queues the kernel on the destination's
 * stream.
 */
#include "vexlar/cuda/computation/threshold.hpp"

#include "element_types.hpp"
#include "kernels/threshold.h"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/common/exceptions.hpp"

namespace vexlar::cuda::computation {
namespace impl {

template <class S, class D>
void compute_threshold_specific(std::shared_ptr<vexlar::data::GenericData<S>> src,
                                std::shared_ptr<vexlar::data::GenericData<D>> dst, double threshold, double fill,
                                bool lowpass) {
    cudaStream_t const work = dst->get_cuda_stream();
    // Both shape checks come before the empty return, so mismatched arrays are refused even when
    // the source has no elements.
    if (src->getChannels() != 1 || dst->getChannels() != 1)
        throw common::exception_invalid_argument(
            translate("Threshold operator cannot process data - Input and output must have exactly one channel!"), 1);
    if (src->getColumns() != dst->getColumns() || src->getRows() != dst->getRows())
        throw common::exception_invalid_argument(
            translate("Threshold operator cannot process data - Input and output dimensions do not match!"), 1);
    // Serves as the element count of the destination too, which the checks above have matched to
    // the source.
    std::uint64_t const count = src->length();
    if (count == 0) return;
    auto const* const from = static_cast<S const*>(src->getMemory()->get_const_device());
    auto* const to = static_cast<D*>(dst->getMemory()->get_mutable_device());
    cudaStream_t const sources[] = {src->get_cuda_stream()};
    // Converted once here, so that every element is compared in the source's own type.
    S const limit = convert_element<S>(threshold);
    // fill takes the destination's type, unlike the limit, because it is written out and never
    // compared.
    D const filled = convert_element<D>(fill);
    frame::ordered_after_sources(work, sources, [&] {
        // The direction becomes a template argument, so it is chosen once here and not per
        // element. With threshold 10 and fill 0, the source values 9, 10, 11 give 9, 0, 0 for
        // lowpass and 0, 0, 11 otherwise.
        if (lowpass)
            frame::launch_checked(kernel_threshold<S, D, true>{from, to, limit, filled}, count, work);
        else
            frame::launch_checked(kernel_threshold<S, D, false>{from, to, limit, filled}, count, work);
    });
}

template <class S>
void compute_threshold_partial(std::shared_ptr<vexlar::data::GenericData<S>> src,
                               std::shared_ptr<vexlar::data::IGenericData> dst, double threshold, double fill,
                               bool lowpass) {
    // src is handed on only when a destination type matches; a null dst matches none and is
    // refused.
    bool const done = for_element_type([&]<class D>(std::type_identity<D>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<D>>(dst);
        if (!typed) return false;
        compute_threshold_specific<S, D>(std::move(src), std::move(typed), threshold, fill, lowpass);
        return true;
    });
    if (!done)
        throw common::exception_cast_error_dynamic(
            translate("Invalid datatype encountered for destination data in Threshold operator!"), 1);
}

// Other source files link against these instantiations, as the template bodies are in this one.
#define HSPEX_THRESHOLD_PAIR(S, D)                                                                                \
    template void compute_threshold_specific<S, D>(std::shared_ptr<vexlar::data::GenericData<S>>,                 \
                                                   std::shared_ptr<vexlar::data::GenericData<D>>, double, double, \
                                                   bool);
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_THRESHOLD_PAIR)
#undef HSPEX_THRESHOLD_PAIR
#define HSPEX_THRESHOLD_SOURCE(S)                                                             \
    template void compute_threshold_partial<S>(std::shared_ptr<vexlar::data::GenericData<S>>, \
                                               std::shared_ptr<vexlar::data::IGenericData>, double, double, bool);
HSPEX_FOR_ELEMENT_TYPES(HSPEX_THRESHOLD_SOURCE)
#undef HSPEX_THRESHOLD_SOURCE

}  // namespace impl

void compute_threshold(std::shared_ptr<vexlar::data::IGenericData> src, std::shared_ptr<vexlar::data::IGenericData> dst,
                       double threshold, double fill, bool lowpass) {
    // src itself is not moved, so it is still there for the next type after a failed cast.
    bool const done = for_element_type([&]<class S>(std::type_identity<S>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<S>>(src);
        if (!typed) return false;
        impl::compute_threshold_partial<S>(std::move(typed), std::move(dst), threshold, fill, lowpass);
        return true;
    });
    if (!done)
        throw common::exception_cast_error_dynamic(
            translate("Invalid datatype encountered for source data in Threshold operator!"), 1);
}

}  // namespace vexlar::cuda::computation
