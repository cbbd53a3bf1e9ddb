/*
 * Labels each pixel of a multi-channel image by how its spectrum compares with a reference,
 * writing one label for a match and another for the rest into a one-channel output. The public
 * entry finds the source's element type, the partial stage the destination's, and the specific
 * stage checks the request, scales the reference on the host and queues a per-pixel kernel. If a
 * minimum object size above 1 is asked for, the kernel writes to an intermediate array and a
 * morphological pass carries the result to the destination. The GPU work is queued on the
 * destination's stream.
 */
#include "vexlar/cuda/computation/correlation.hpp"

#include "element_types.hpp"
#include "kernels/correlation.h"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/cuda/computation/image_ops.hpp"
#include "vexlar/cuda/data/NppContext.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexlar::cuda::computation {
namespace {

// The largest edge whose square still counts the mask's bytes in 32 bits.
constexpr std::uint32_t largest_object_size = 46340;

// Destination types the morphological clean-up is built for. It serves twice: check_request
// refuses a minimum object size above 1 for other types, and the specific stage tests it at
// compile time so that clean_up is not instantiated for them.
template <class D>
constexpr bool has_cleanup = std::is_same_v<D, uint8_t> || std::is_same_v<D, uint16_t> || std::is_same_v<D, float>;

// A label as the destination holds it: integers rounded half up and saturated, NaN giving 0.
template <class D>
D label_for(float label) {
    if constexpr (std::is_floating_point_v<D>) {
        return static_cast<D>(label);
    } else {
        // Written as a negated comparison so that NaN, which fails every ordered comparison,
        // leaves here together with the negative labels. A label of -3 gives 0 even where D is
        // signed.
        if (!(label >= 0.0f)) return D{0};
        // The limit is tested before the cast, because converting an out-of-range floating value
        // to an integer is undefined. For uint8_t, 300 gives 255.
        if (static_cast<double>(label) > static_cast<double>(std::numeric_limits<D>::max()))
            return std::numeric_limits<D>::max();
        // The half is added in double: in float, the value just below 0.5 would round to 1.0 in
        // the addition and give 1 instead of 0. A label of 2.5 gives 3.
        return static_cast<D>(static_cast<double>(label) + 0.5);
    }
}

// Every refusal, in its order, before anything is created or queued.
template <class D>
void check_request(std::uint64_t source_channels, std::size_t reference_length, CorrelationType type, std::uint32_t to,
                   std::uint32_t minObjectSize) {
    // The bound is an inclusive index, so it must lie below both lengths: with 10 channels the
    // highest accepted value is 9. The reference may be longer than the source has channels.
    if (to >= source_channels || to >= reference_length)
        throw common::exception_invalid_argument(
            translate("Correlation operator cannot process data - The channel range exceeds the source or the "
                      "reference!"),
            1);
    // The edge is squared to size the mask: 46340 squared is 2147395600, just under the signed
    // 32-bit limit of 2147483647, while 46341 squared would pass it.
    if (minObjectSize > largest_object_size)
        throw common::exception_invalid_argument(
            translate("Correlation operator cannot process data - Minimum object size is too large!"), 1);
    // SpectralAngle is the one type that gets past this switch, which is why the specific stage
    // launches its kernel without looking at the type again.
    switch (type) {
    case CorrelationType::SpectralAngle: break;
    case CorrelationType::Euclidean:
    case CorrelationType::Pearson: throw common::exception_implementation_error(translate("Not implemented yet!"), 1);
    default: throw common::exception_enum_not_handled(translate("Invalid/Unknown correlation type!"), 1);
    }
    // Sizes 0 and 1 mean no clean-up, so they are accepted for every destination type.
    if (!has_cleanup<D> && minObjectSize > 1)
        throw common::exception_cast_error_dynamic(
            translate("Error in operator Correlation: Minimum object size is not supported for this data type!"), 1);
}

// The reference scaled by its mean over [from, to], in place; returns its norm over the range.
float prepare_reference(float* reference, std::size_t length, std::uint32_t from, std::uint32_t to) {
    double sum = 0.0;
    // The counter is wider than the bounds, so the loop ends even when the inclusive upper bound
    // is the largest 32-bit value.
    for (std::uint64_t c = from; c <= to; ++c) sum += static_cast<double>(reference[c]);
    // Both bounds are inclusive, hence the added 1: channels 2 to 4 count as 3. If from exceeds
    // to, the unsigned difference would wrap, so the count is 0 instead; the mean is then NaN and
    // the returned norm 0.
    double const count = from > to ? 0.0 : static_cast<double>(to - from) + 1.0;
    auto const mean = static_cast<float>(sum / count);
    // The whole reference is scaled, although the mean comes from the range alone. With {2, 4, 6}
    // and channels 0 to 1 the mean is 3, the values become 0.67, 1.33 and 2, and the norm is about
    // 1.49.
    for (std::size_t c = 0; c < length; ++c) reference[c] = reference[c] / mean;
    float squares = 0.0f;
    for (std::uint64_t c = from; c <= to; ++c) squares = squares + reference[c] * reference[c];
    return std::sqrt(squares);
}

// Calls use(mask) with a width × height structuring element of stream-ordered device memory, every byte set,
// given back on the work stream on every way out.
template <class Use>
void getRectNPPMask(std::uint32_t width, std::uint32_t height, cudaStream_t work, Use&& use) {
    std::size_t const bytes = std::size_t{width} * height;
    frame::with_device_block(bytes, work, [&](void* mask) {
        // The fill is only queued here. What use adds must go to the same stream, so that it runs
        // after the mask is set.
        frame::check(device::memset_async(mask, 255, bytes, work));
        use(static_cast<std::uint8_t const*>(mask));
    });
}

// Opening when the match label is the larger, else closing: either way the match areas thin out.
template <class D>
void clean_up(D const* labels, D* destination, std::uint64_t columns, std::uint64_t rows, std::uint32_t edge,
              bool opening, cudaStream_t work) {
    // The morphology call is queued inside both callbacks, while the mask and the scratch block
    // are still held.
    getRectNPPMask(edge, edge, work, [&](std::uint8_t const* bytes) {
        NppStreamContext const context = common::cuda::getNppContext(work);
        image_ops::image_size const region{static_cast<std::int64_t>(columns), static_cast<std::int64_t>(rows)};
        std::size_t scratch_bytes = 0;
        frame::check(image_ops::morphology_scratch_bytes<D>(region, &scratch_bytes));
        frame::with_device_block(scratch_bytes, work, [&](void* scratch) {
            // Both arrays are addressed as tightly packed rows and share one step in bytes: 640
            // columns of uint16_t make 1280.
            auto const step = static_cast<std::int64_t>(columns * sizeof(D));
            image_ops::image_size const mask_size{edge, edge};
            image_ops::image_point const anchor{edge / 2, edge / 2};
            // Opening erodes and then dilates, which removes high areas the mask does not fit
            // into; closing does the reverse and fills such low areas. With 255 for a match, 0
            // otherwise and an edge of 3, a lone match pixel vanishes; with the labels swapped,
            // closing does the same.
            frame::check(opening ? image_ops::morphology_open<D>(labels, step, destination, step, region, bytes,
                                                                 mask_size, anchor, scratch, scratch_bytes,
                                                                 image_ops::border_type::replicate, context)
                                 : image_ops::morphology_close<D>(labels, step, destination, step, region, bytes,
                                                                  mask_size, anchor, scratch, scratch_bytes,
                                                                  image_ops::border_type::replicate, context));
        });
    });
}

}  // namespace

namespace impl {

template <class S, class D>
void compute_correlation_specific(std::shared_ptr<vexlar::data::GenericData<S>> src,
                                  std::shared_ptr<vexlar::data::GenericData<D>> dst, std::vector<float> reference,
                                  CorrelationType type, float matchLabel, float noMatchLabel, float threshold,
                                  std::uint32_t from, std::uint32_t to, std::uint32_t minObjectSize) {
    cudaStream_t const work = dst->get_cuda_stream();
    std::uint64_t const columns = dst->getColumns();
    std::uint64_t const rows = dst->getRows();
    if (src->getColumns() != columns || src->getRows() != rows || dst->getChannels() != 1)
        throw common::exception_invalid_argument(
            translate("Correlation operator cannot process data - Input and output dimensions do not match or "
                      "output has more than one channel!"),
            1);
    std::uint64_t const channels = src->getChannels();
    check_request<D>(channels, reference.size(), type, to, minObjectSize);
    std::uint64_t const pixels = columns * rows;
    // Tested after the checks, so that a bad request is refused for an empty image too.
    if (pixels == 0) return;

    vexlar::data::MemoryFactory::FactoryArgs const args{2, true, work, false};
    // The reference is copied into an array that has a host and a device side: the host side is
    // filled and scaled first, and the kernel is given the device side.
    auto const prepared = vexlar::data::GenericData<float>::create(reference.size(), 1, 1, args);
    auto* const host_reference = static_cast<float*>(prepared->getMemory()->get_mutable());
    std::copy(reference.begin(), reference.end(), host_reference);
    float const referenceNorm = prepare_reference(host_reference, reference.size(), from, to);
    bool const cleans = minObjectSize > 1;
    std::shared_ptr<vexlar::data::GenericData<D>> intermediate;
    if (cleans) intermediate = vexlar::data::GenericData<D>::create(dst->size(), args);

    auto const* const source = static_cast<S const*>(src->getMemory()->get_const_device());
    auto* const destination = static_cast<D*>(dst->getMemory()->get_mutable_device());
    // With clean-up the kernel fills the intermediate array, and the morphology then reads that
    // and writes the destination; otherwise the kernel writes the destination directly.
    auto* const labels = cleans ? static_cast<D*>(intermediate->getMemory()->get_mutable_device()) : destination;
    auto const* const device_reference = static_cast<float const*>(prepared->getMemory()->get_mutable_device());
    // A higher threshold means a smaller limit: 0.9 becomes about 0.1, and 1 becomes 0.
    auto const angleLimit = static_cast<float>(1.0 - static_cast<double>(threshold));
    cudaStream_t const sources[] = {src->get_cuda_stream()};
    frame::ordered_after_sources(work, sources, [&] {
        frame::launch_checked(
            kernel_correlation_sam<S, D>{source, labels, device_reference, referenceNorm, channels, from, to,
                                         angleLimit, label_for<D>(matchLabel), label_for<D>(noMatchLabel)},
            pixels, work);
        // For types without clean-up, check_request has already refused sizes above 1, so nothing
        // is skipped silently. The direction is chosen from the labels as passed in, before
        // conversion to D; equal labels lead to closing.
        if constexpr (has_cleanup<D>) {
            if (cleans) clean_up<D>(labels, destination, columns, rows, minObjectSize, matchLabel > noMatchLabel, work);
        }
    });
}

template <class S>
void compute_correlation_partial(std::shared_ptr<vexlar::data::GenericData<S>> src,
                                 std::shared_ptr<vexlar::data::IGenericData> dst, std::vector<float> reference,
                                 CorrelationType type, float matchLabel, float noMatchLabel, float threshold,
                                 std::uint32_t from, std::uint32_t to, std::uint32_t minObjectSize) {
    // The candidate types are tried against the destination's dynamic type. The arguments are
    // moved only after the cast has succeeded, so a failed candidate leaves them intact for the
    // next.
    bool const done = for_element_type([&]<class D>(std::type_identity<D>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<D>>(dst);
        if (!typed) return false;
        compute_correlation_specific<S, D>(std::move(src), std::move(typed), std::move(reference), type, matchLabel,
                                           noMatchLabel, threshold, from, to, minObjectSize);
        return true;
    });
    if (!done)
        throw common::exception_cast_error_dynamic(
            translate("Invalid datatype encountered for destination data in Correlation operator!"), 1);
}

// The template bodies live in this source file, so each source and destination pairing that other
// units link against has to be instantiated here.
#define HSPEX_CORRELATION_PAIR(S, D)                                                                  \
    template void compute_correlation_specific<S, D>(                                                 \
        std::shared_ptr<vexlar::data::GenericData<S>>, std::shared_ptr<vexlar::data::GenericData<D>>, \
        std::vector<float>, CorrelationType, float, float, float, std::uint32_t, std::uint32_t, std::uint32_t);
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_CORRELATION_PAIR)
#undef HSPEX_CORRELATION_PAIR
#define HSPEX_CORRELATION_SOURCE(S)                                                                 \
    template void compute_correlation_partial<S>(                                                   \
        std::shared_ptr<vexlar::data::GenericData<S>>, std::shared_ptr<vexlar::data::IGenericData>, \
        std::vector<float>, CorrelationType, float, float, float, std::uint32_t, std::uint32_t, std::uint32_t);
HSPEX_FOR_ELEMENT_TYPES(HSPEX_CORRELATION_SOURCE)
#undef HSPEX_CORRELATION_SOURCE

}  // namespace impl

void compute_correlation(std::shared_ptr<vexlar::data::IGenericData> src,
                         std::shared_ptr<vexlar::data::IGenericData> dst, std::vector<float> reference,
                         CorrelationType type, float matchLabel, float noMatchLabel, float threshold,
                         std::uint32_t from, std::uint32_t to, std::uint32_t minObjectSize) {
    // Settles the source type first, so a call with both types unsupported reports the source. A
    // null source matches no candidate and ends in the same exception.
    bool const done = for_element_type([&]<class S>(std::type_identity<S>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<S>>(src);
        if (!typed) return false;
        impl::compute_correlation_partial<S>(std::move(typed), std::move(dst), std::move(reference), type, matchLabel,
                                             noMatchLabel, threshold, from, to, minObjectSize);
        return true;
    });
    if (!done)
        throw common::exception_cast_error_dynamic(
            translate("Invalid datatype encountered for source data in Correlation operator!"), 1);
}

}  // namespace vexlar::cuda::computation
