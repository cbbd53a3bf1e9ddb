/*
 * Merges several one-channel arrays into one destination with as many channels, queued on the
 * destination's CUDA stream. Control narrows in three steps: the entry function takes the source
 * element type from the first source, the partial step finds the destination's, and the specific
 * step, now fully typed, checks the shapes and launches the kernel. Ownership of the arrays moves
 * down this chain.
 */
#include "vexlar/cuda/computation/mergeChannels.h"

#include "element_types.hpp"
#include "refusals.hpp"
#include "kernels/mergeChannels.h"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/common/exceptions.hpp"

#include <algorithm>

namespace vexlar::cuda::computation {
namespace {}  // namespace

void mergeChannels(std::vector<std::shared_ptr<vexlar::data::IGenericData>> sources,
                   std::shared_ptr<vexlar::data::IGenericData> destination, float ceiling) {
    // Checked first because the type search below reads sources.front(), which an empty vector
    // does not have.
    if (sources.empty()) refuse("MergeChannels called with zero input channels!");
    bool const merged = for_element_type([&]<class S>(std::type_identity<S>) {
        // The first source alone decides S. A null first source fails the cast for whichever type
        // is tried and so ends in the refusal below.
        if (!std::dynamic_pointer_cast<vexlar::data::GenericData<S>>(sources.front())) return false;
        // sources is given away here, so the search must not try a further type after this one;
        // returning true reports the match.
        auto typed = impl::dynamic_ptr_vector_cast<vexlar::data::GenericData<S>>(std::move(sources));
        if (std::ranges::any_of(typed, [](auto const& source) { return !source; }))
            refuse_type("MergeChannels: Not all input channels have the same type!");
        impl::mergeChannels_partial<S>(std::move(typed), std::move(destination), ceiling);
        return true;
    });
    if (!merged) refuse_type("Invalid datatype encountered for source data in MergeChannels operator!");
}

namespace impl {

// Keeps length and order. An entry that is null or not a Target becomes null instead of being
// dropped, which lets the caller detect it.
template <class Target, class Origin>
std::vector<std::shared_ptr<Target>> dynamic_ptr_vector_cast(std::vector<std::shared_ptr<Origin>> origin) {
    std::vector<std::shared_ptr<Target>> cast;
    cast.reserve(origin.size());
    for (auto& each : origin) cast.push_back(std::dynamic_pointer_cast<Target>(std::move(each)));
    return cast;
}

template <class S>
void mergeChannels_partial(std::vector<std::shared_ptr<vexlar::data::GenericData<S>>> sources,
                           std::shared_ptr<vexlar::data::IGenericData> destination, float ceiling) {
    bool const merged = for_element_type([&]<class D>(std::type_identity<D>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<D>>(destination);
        if (!typed) return false;
        mergeChannels_specific<S, D>(std::move(sources), std::move(typed), ceiling);
        return true;
    });
    if (!merged) refuse_type("Invalid datatype encountered for destination data in MergeChannels operator!");
}

template <class S, class D>
void mergeChannels_specific(std::vector<std::shared_ptr<vexlar::data::GenericData<S>>> sources,
                            std::shared_ptr<vexlar::data::GenericData<D>> destination, float ceiling) {
    cudaStream_t const work = destination->get_cuda_stream();
    uint64_t const columns = destination->getColumns(), rows = destination->getRows();
    uint64_t const channels = destination->getChannels();
    // Three sources of 640 by 480 need a 640 by 480 destination with 3 channels, and the kernel
    // then runs over 307200 pixels.
    if (sources.size() != channels) refuse("MergeChannels: Output channel count does not match input element count!");
    for (auto const& source : sources) {
        if (source->getChannels() != 1) refuse("MergeChannels: Input element has more than one channel!");
        if (source->getRows() != rows || source->getColumns() != columns)
            refuse("MergeChannels: Input element does not match spatial resolution of output!");
    }
    std::vector<cudaStream_t> streams;
    for (auto const& source : sources) streams.push_back(source->get_cuda_stream());
    uint64_t const pixels = columns * rows;
    // Comes after the shape checks, so a mismatched empty image is still refused, while a matching
    // one asks for no device memory.
    if (pixels == 0) return;

    // Device addresses gathered in source order. The vector itself is in host memory, hence the
    // device copy below that the kernel reads.
    std::vector<S const*> table;
    for (auto const& source : sources) table.push_back(static_cast<S const*>(source->getMemory()->get_const_device()));
    auto* const to = static_cast<D*>(destination->getMemory()->get_mutable_device());
    frame::ordered_after_sources(work, streams, [&] {
        frame::with_device_copy(table, work, [&](S const* const* device_table) {
            frame::launch_checked(kernel_merge_channels<S, D>{device_table, to, channels, ceiling}, pixels, work);
        });
    });
}

// The templates are defined in this source file, so callers elsewhere link against these
// instantiations: one set per source type, and below one per type pair.
#define HSPEX_MERGE_SOURCE(S)                                                                       \
    template std::vector<std::shared_ptr<vexlar::data::GenericData<S>>> dynamic_ptr_vector_cast(    \
        std::vector<std::shared_ptr<vexlar::data::IGenericData>>);                                  \
    template void mergeChannels_partial(std::vector<std::shared_ptr<vexlar::data::GenericData<S>>>, \
                                        std::shared_ptr<vexlar::data::IGenericData>, float);
#define HSPEX_MERGE(S, D)                                                                            \
    template void mergeChannels_specific(std::vector<std::shared_ptr<vexlar::data::GenericData<S>>>, \
                                         std::shared_ptr<vexlar::data::GenericData<D>>, float);
HSPEX_FOR_ELEMENT_TYPES(HSPEX_MERGE_SOURCE)
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_MERGE)
#undef HSPEX_MERGE
#undef HSPEX_MERGE_SOURCE

}  // namespace impl
}  // namespace vexlar::cuda::computation
