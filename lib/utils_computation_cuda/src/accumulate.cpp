/*
 * Reduces an array to a single element on the GPU: its sum, average or median. The public entry
 * finds the source's element type, the partial step finds the destination's, and the specific step
 * checks the request and queues the work on the destination's stream, ordered against the
 * source's. Sum and average share a reduction whose total lands in a temporary block before a
 * one-item kernel writes it out, while median sorts a copy and picks from that.
 */
#include "vexlar/cuda/computation/accumulate.hpp"

#include "element_types.hpp"
#include "kernels/accumulate.h"
#include "kernels/image_ops.h"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "reduction_block.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/device/sort.hpp"

namespace vexlar::cuda::computation {
namespace {

using image_ops::sum_of;

// Sorts a copy of the source in a stream-ordered block and picks its middle; of no elements nothing is sorted
// or read.
template <class S, class D>
void median(S const* from, D* to, std::uint64_t count, cudaStream_t work) {
    // One item is launched even here, so the kernel still gets the destination; the null pointer
    // goes with count 0 and no block is requested.
    if (count == 0) return frame::launch_checked(kernel_select_middle_index<S, D>{nullptr, to, 0}, 1, work);
    std::size_t scratch = 0;
    frame::check(device::sort_scratch_bytes<S>(count, &scratch));
    // One block serves two purposes: the sorted copy from offset 0 and the sort's scratch from
    // offset copy_bytes. Five uint16 elements need 10 bytes, which are padded before the scratch
    // begins.
    std::size_t const copy_bytes = padded_to_slots(count * sizeof(S));
    frame::with_device_block(copy_bytes + scratch, work, [&](void* block) {
        auto* const sorted = static_cast<S*>(block);
        frame::check(device::sort_keys(from, sorted, count, static_cast<char*>(block) + copy_bytes, scratch, work));
        frame::launch_checked(kernel_select_middle_index<S, D>{sorted, to, count}, 1, work);
    });
}

}  // namespace

namespace impl {

template <class S, class D>
void compute_accumulate_specific(std::shared_ptr<vexlar::data::GenericData<S>> src,
                                 std::shared_ptr<vexlar::data::GenericData<D>> dst, AccumulateType type) {
    cudaStream_t const work = dst->get_cuda_stream();
    require_one_element(*dst, "Accumulate operator cannot process data - Output has more than one element!");
    // Refused up here, before memory is requested or work is queued, because the switch below has
    // no default and would return without writing anything.
    if (type != AccumulateType::sum && type != AccumulateType::median && type != AccumulateType::average)
        throw common::exception_enum_not_handled(translate("Invalid/Unknown accumulate computation type!"), 1);
    auto const* const from = static_cast<S const*>(src->getMemory()->get_const_device());
    auto* const to = static_cast<D*>(dst->getMemory()->get_mutable_device());
    std::uint64_t const count = src->length();
    using total_t = typename sum_of<S>::value;
    cudaStream_t const sources[] = {src->get_cuda_stream()};
    frame::ordered_after_sources(work, sources, [&] {
        switch (type) {
        case AccumulateType::sum:
            // The total lives in the temporary block, so the store that converts it to D has to be
            // queued within this callback.
            return reduce_into_block(sum_of<S>{}, from, count, work, [&](total_t const* total) {
                frame::launch_checked(kernel_store_total<total_t, D>{total, to}, 1, work);
            });
        case AccumulateType::average: {
            // Multiplied by the reciprocal, not divided; of no elements 0 × inf gives NaN.
            double const factor = 1.0 / static_cast<double>(count);
            // The whole sum is formed first and scaled once: four elements adding up to 10 have
            // the factor 0.25, giving 2.5.
            return reduce_into_block(sum_of<S>{}, from, count, work, [&](total_t const* total) {
                frame::launch_checked(kernel_scalar_mul<total_t, D>{total, to, factor}, 1, work);
            });
        }
        case AccumulateType::median: return median(from, to, count, work);
        }
    });
}

template <class S>
void compute_accumulate_partial(std::shared_ptr<vexlar::data::GenericData<S>> src,
                                std::shared_ptr<vexlar::data::IGenericData> dst, AccumulateType type) {
    // Tries the element types until the cast fits. A null dst fits none and ends in the exception
    // below. Once a type matches, src has been moved from, so returning true must end the search.
    bool const done = for_element_type([&]<class D>(std::type_identity<D>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<D>>(dst);
        if (!typed) return false;
        compute_accumulate_specific<S, D>(std::move(src), std::move(typed), type);
        return true;
    });
    if (!done)
        throw common::exception_cast_error_dynamic(
            translate("Invalid datatype encountered for destination data in Accumulate operator!"), 1);
}

// The templates are defined in this source file, so each pair needs an explicit instantiation for
// callers elsewhere to link.
#define HSPEX_ACCUMULATE_PAIR(S, D)                                                                \
    template void compute_accumulate_specific<S, D>(std::shared_ptr<vexlar::data::GenericData<S>>, \
                                                    std::shared_ptr<vexlar::data::GenericData<D>>, AccumulateType);
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_ACCUMULATE_PAIR)
#undef HSPEX_ACCUMULATE_PAIR
#define HSPEX_ACCUMULATE_SOURCE(S)                                                             \
    template void compute_accumulate_partial<S>(std::shared_ptr<vexlar::data::GenericData<S>>, \
                                                std::shared_ptr<vexlar::data::IGenericData>, AccumulateType);
HSPEX_FOR_ELEMENT_TYPES(HSPEX_ACCUMULATE_SOURCE)
#undef HSPEX_ACCUMULATE_SOURCE

}  // namespace impl

void compute_accumulate(std::shared_ptr<vexlar::data::IGenericData> src,
                        std::shared_ptr<vexlar::data::IGenericData> dst, AccumulateType type) {
    bool const done = for_element_type([&]<class S>(std::type_identity<S>) {
        // The source's type is settled before dst is looked at, so when both are unsupported the
        // exception names the source.
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<S>>(src);
        if (!typed) return false;
        impl::compute_accumulate_partial<S>(std::move(typed), std::move(dst), type);
        return true;
    });
    if (!done)
        throw common::exception_cast_error_dynamic(
            translate("Invalid datatype encountered for source data in Accumulate operator!"), 1);
}

}  // namespace vexlar::cuda::computation
