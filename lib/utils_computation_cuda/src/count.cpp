/*
 * Counts the source elements that count_near accepts for a given value and stores the total in a
 * destination of exactly one element. Two dispatch steps turn the runtime element types of source
 * and destination into template arguments. The typed stage then queues a reduction and a small
 * store kernel on the destination's stream, so the total stays in device memory throughout.
 */
#include "vexlar/cuda/computation/count.hpp"

#include "element_types.hpp"
#include "kernels/accumulate.h"
#include "kernels/count.h"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "reduction_block.hpp"
#include "vexlar/common/exceptions.hpp"

namespace vexlar::cuda::computation {

namespace impl {

template <class S, class D>
void apply_count_specific(std::shared_ptr<vexlar::data::GenericData<S>> src,
                          std::shared_ptr<vexlar::data::GenericData<D>> dst, float value) {
    cudaStream_t const work = dst->get_cuda_stream();
    // Checked before any device pointer is taken or work queued, since the store kernel below
    // writes a single element.
    require_one_element(*dst, "Count operator cannot process data - Output has more than one element!");
    auto const* const from = static_cast<S const*>(src->getMemory()->get_const_device());
    auto* const to = static_cast<D*>(dst->getMemory()->get_mutable_device());
    std::uint64_t const count = src->length();
    cudaStream_t const sources[] = {src->get_cuda_stream()};
    frame::ordered_after_sources(work, sources, [&] {
        // The total is gathered as a 64-bit integer whatever D is, so a narrow destination type
        // does not limit the counting itself. The callback receives the device address of that
        // total, not its value, so it can't be read on the host here.
        reduce_into_block(count_near<S>{value}, from, count, work, [&](std::uint64_t const* found) {
            // A launch of one item that reads the total and writes it as D. It shares the
            // reduction's stream and therefore runs after it.
            frame::launch_checked(kernel_store_total<std::uint64_t, D>{found, to}, 1, work);
        });
    });
}

template <class S>
void apply_count_partial(std::shared_ptr<vexlar::data::GenericData<S>> src,
                         std::shared_ptr<vexlar::data::IGenericData> dst, float value) {
    // A candidate that does not fit returns false before anything is moved, which keeps src usable
    // for the next attempt.
    bool const done = for_element_type([&]<class D>(std::type_identity<D>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<D>>(dst);
        if (!typed) return false;
        apply_count_specific<S, D>(std::move(src), std::move(typed), value);
        return true;
    });
    if (!done)
        throw common::exception_cast_error_dynamic(
            translate("Invalid datatype encountered for destination data in Count operator!"), 1);
}

// Instantiates the typed stage for the listed pairs, because its body is visible in this source
// file alone.
#define HSPEX_COUNT_PAIR(S, D)                                                              \
    template void apply_count_specific<S, D>(std::shared_ptr<vexlar::data::GenericData<S>>, \
                                             std::shared_ptr<vexlar::data::GenericData<D>>, float);
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_COUNT_PAIR)
#undef HSPEX_COUNT_PAIR
#define HSPEX_COUNT_SOURCE(S)                                                           \
    template void apply_count_partial<S>(std::shared_ptr<vexlar::data::GenericData<S>>, \
                                         std::shared_ptr<vexlar::data::IGenericData>, float);
HSPEX_FOR_ELEMENT_TYPES(HSPEX_COUNT_SOURCE)
#undef HSPEX_COUNT_SOURCE

}  // namespace impl

void apply_count(std::shared_ptr<vexlar::data::IGenericData> src, std::shared_ptr<vexlar::data::IGenericData> dst,
                 float value) {
    // The source type is fixed here and the destination type one stage down, so each combination
    // reaches its own instance.
    bool const done = for_element_type([&]<class S>(std::type_identity<S>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<S>>(src);
        if (!typed) return false;
        impl::apply_count_partial<S>(std::move(typed), std::move(dst), value);
        return true;
    });
    if (!done)
        throw common::exception_cast_error_dynamic(
            translate("Invalid datatype encountered for source data in Count operator!"), 1);
}

}  // namespace vexlar::cuda::computation
