/*
 * Reduces a chosen list of channels to one value per pixel, such as their average, median or
 * integral, and writes it to a one-channel destination. Two lookups fix the source and then the
 * destination element type; the typed step validates the request, prepares host-side arguments and
 * queues the kernel on the destination's stream. The order matters: the argument step reads the
 * wavelengths and the first channel without checks of its own, relying on the validation before
 * it. Lists that count up by one take a shorter path for average and sum.
 */
#include "vexlar/cuda/computation/range.hpp"

#include "element_types.hpp"
#include "kernels/range.h"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/common/exceptions.hpp"

#include <algorithm>

namespace vexlar::cuda::computation {
namespace {

[[noreturn]] void refuse(char const* text) { throw common::exception_invalid_argument(translate(text), 1); }

// The two types that read the wavelength list; the others ignore it, even when one is given.
bool needs_wavelengths(RangeType type) { return type == RangeType::integral || type == RangeType::envelope; }

// Every refusal that the lists and the type call for, before anything is queued. One channel runs every
// statistic too; only FWHM and unknown types have none.
void check_request(std::vector<unsigned> const& channels, std::optional<std::vector<unsigned>> const& wavelengths,
                   std::uint64_t source_channels, RangeType type) {
    // Must come first: the maximum of an empty list could not be dereferenced.
    if (channels.empty()) refuse("Range operator cannot process data - The channel list is empty!");
    // Comparing the highest index covers the whole list: with 10 source channels, 9 passes and 10
    // is refused.
    unsigned const highest = *std::ranges::max_element(channels);
    if (highest >= source_channels) refuse("Range operator cannot process data - Channel index out of range!");
    // One channel covers no wavelength distance, so integral and envelope then run without a
    // wavelength list.
    bool const spans = channels.size() > 1;
    // Wavelengths are looked up by channel number, not by list position, so the channels 3 and 7
    // need a list of at least 8 entries.
    if (spans && needs_wavelengths(type) && wavelengths && highest >= wavelengths->size())
        refuse("Range operator cannot process data - Channel index beyond the wavelength list!");
    // Accepted types return from the switch. A value outside the enumerators passes through it to
    // the exception at the end.
    switch (type) {
    case RangeType::average:
    case RangeType::min:
    case RangeType::max:
    case RangeType::stddev:
    case RangeType::variance:
    case RangeType::sum: return;
    case RangeType::median:
        // Counts list entries, so a channel named twice takes two places.
        if (channels.size() > median_capacity)
            refuse("CUDA Range operator with method 'median' does not support more than 256 channels!");
        return;
    case RangeType::integral:
        if (spans && !wavelengths)
            refuse("Range operator 'Integral' called without providing a wavelength vector - Cannot compute");
        return;
    case RangeType::envelope:
        if (spans && !wavelengths)
            refuse("Range operator 'Envelope' called without providing a wavelength vector - Cannot compute");
        return;
    case RangeType::fwhm: throw common::exception_implementation_error(translate("FWHM not implemented for CUDA"), 1);
    }
    throw common::exception_enum_not_handled(translate("Invalid/Unknown range computation type!"), 1);
}

// Whether the list counts up by one from its first channel.
bool is_run(std::vector<unsigned> const& channels) {
    // 4, 5, 6 is a run; 4, 6 and 6, 5 are not. A single channel never enters the loop and counts
    // as a run.
    for (std::size_t i = 1; i < channels.size(); ++i)
        if (channels[i] != channels[0] + i) return false;
    return true;
}

// What the statistic needs beside the list, made on the host before anything is queued: the wavelength of
// each list position for the integral, the width for the envelope, and for a list that counts up by one its
// first channel.
struct statistic_arguments {
    // In list order, not channel order; empty for other types and for a single channel.
    std::vector<float> steps;
    float width = 0.0f;
    std::optional<channel_run> run;
};

// With wavelengths 400, 500, 600 and the channels 2, 0, the integral gets the steps 600, 400 and
// the envelope the width 400 - 600 = -200.
statistic_arguments arguments_for(std::vector<unsigned> const& channels,
                                  std::optional<std::vector<unsigned>> const& wavelengths, RangeType type) {
    statistic_arguments made;
    if (is_run(channels)) made.run = channel_run{channels.front()};
    // Leaves width at 0 and steps empty; launch_statistic takes empty steps as the sign of a
    // single channel.
    if (channels.size() < 2 || !needs_wavelengths(type)) return made;
    if (type == RangeType::integral) {
        made.steps.reserve(channels.size());
        for (unsigned const channel : channels) made.steps.push_back(static_cast<float>((*wavelengths)[channel]));
    } else {
        // Signed, so that a descending list gives a negative area as the integral's descending steps do.
        made.width = static_cast<float>(static_cast<double>((*wavelengths)[channels.back()]) -
                                        static_cast<double>((*wavelengths)[channels.front()]));
    }
    return made;
}

// Launches Kernel over the list, or over its run where the list counts up by one (no look-up per position).
template <template <class, class, class> class Kernel, class S, class D>
void launch_listed(range_input<S> const& input, D* to, std::uint64_t pixels, std::optional<channel_run> const& run,
                   cudaStream_t work) {
    // Same source and counts, with the run standing in for the device list, so the kernel is
    // instantiated for another channel type.
    if (run)
        return frame::launch_checked(
            Kernel<S, D, channel_run>{{input.source, *run, input.source_channels, input.count}, to}, pixels, work);
    frame::launch_checked(Kernel<S, D, listed_channels>{input, to}, pixels, work);
}

// Launches the type's statistic (one the request check let through) over `pixels` pixels.
template <class S, class D>
void launch_statistic(range_input<S> const& input, D* to, std::uint64_t pixels, statistic_arguments const& made,
                      RangeType type, cudaStream_t work) {
    // Average and sum have a kernel variant for runs; the other types are given the list even when
    // it is a run.
    switch (type) {
    case RangeType::average: return launch_listed<kernel_range_average>(input, to, pixels, made.run, work);
    case RangeType::median: return frame::launch_checked(kernel_range_median<S, D>{input, to}, pixels, work);
    case RangeType::min: return frame::launch_checked(kernel_range_minval<S, D>{input, to}, pixels, work);
    case RangeType::max: return frame::launch_checked(kernel_range_maxval<S, D>{input, to}, pixels, work);
    case RangeType::stddev: return frame::launch_checked(kernel_range_stddev<S, D>{input, to}, pixels, work);
    case RangeType::variance: return frame::launch_checked(kernel_range_variance<S, D>{input, to}, pixels, work);
    case RangeType::sum: return launch_listed<kernel_range_sum>(input, to, pixels, made.run, work);
    case RangeType::envelope:
        return frame::launch_checked(kernel_range_envelope<S, D>{input, to, made.width}, pixels, work);
    case RangeType::integral:
        // One channel has no step and so no wavelengths to copy.
        if (made.steps.empty())
            return frame::launch_checked(kernel_range_integral<S, D>{input, to, nullptr}, pixels, work);
        // The steps live in host memory, so the kernel is launched inside the callback that
        // receives their device address.
        return frame::with_device_copy(made.steps, work, [&](float const* steps) {
            frame::launch_checked(kernel_range_integral<S, D>{input, to, steps}, pixels, work);
        });
    case RangeType::fwhm: break;
    }
}

}  // namespace

namespace impl {

template <class S, class D>
void compute_range_specific(std::shared_ptr<vexlar::data::GenericData<S>> src,
                            std::shared_ptr<vexlar::data::GenericData<D>> dst, std::vector<unsigned int> channels,
                            std::optional<std::vector<unsigned int>> wavelengths, RangeType type) {
    cudaStream_t const work = dst->get_cuda_stream();
    // The channel list picks from the source's channels, so the source may have several, while the
    // destination holds a single value per pixel.
    if (src->getColumns() != dst->getColumns() || src->getRows() != dst->getRows() || dst->getChannels() != 1)
        refuse(
            "Range operator cannot process data - Input and output dimensions do not match or output has more "
            "than one channel!");
    // Before arguments_for, which indexes the wavelengths unchecked, and before the empty-image
    // return, so a bad request is refused even for an image without pixels.
    check_request(channels, wavelengths, src->getChannels(), type);
    statistic_arguments const made = arguments_for(channels, wavelengths, type);
    std::uint64_t const pixels = src->getColumns() * src->getRows();
    if (pixels == 0) return;
    auto const* const from = static_cast<S const*>(src->getMemory()->get_const_device());
    auto* const to = static_cast<D*>(dst->getMemory()->get_mutable_device());
    cudaStream_t const sources[] = {src->get_cuda_stream()};
    std::uint64_t const source_channels = src->getChannels();
    std::uint64_t const count = channels.size();
    frame::ordered_after_sources(work, sources, [&] {
        // Copied in every case, also for a run whose launch then ignores the list. count goes
        // along because a device pointer carries no length.
        frame::with_device_copy(channels, work, [&](unsigned const* list) {
            launch_statistic(range_input<S>{from, {list}, source_channels, count}, to, pixels, made, type, work);
        });
    });
}

template <class S>
void compute_range_partial(std::shared_ptr<vexlar::data::GenericData<S>> src,
                           std::shared_ptr<vexlar::data::IGenericData> dst, std::vector<unsigned int> channels,
                           std::optional<std::vector<unsigned int>> wavelengths, RangeType type) {
    // A null destination matches no type and is refused below. The arguments are moved only after
    // a match, so earlier failed tries leave them usable.
    bool const done = for_element_type([&]<class D>(std::type_identity<D>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<D>>(dst);
        if (!typed) return false;
        compute_range_specific<S, D>(std::move(src), std::move(typed), std::move(channels), std::move(wavelengths),
                                     type);
        return true;
    });
    if (!done)
        throw common::exception_cast_error_dynamic(
            translate("Invalid datatype encountered for destination data in Range operator!"), 1);
}

// These templates are defined in this source file, so the pairs instantiated here are the ones
// other files can link against.
#define HSPEX_RANGE_PAIR(S, D)                                                                        \
    template void compute_range_specific<S, D>(                                                       \
        std::shared_ptr<vexlar::data::GenericData<S>>, std::shared_ptr<vexlar::data::GenericData<D>>, \
        std::vector<unsigned int>, std::optional<std::vector<unsigned int>>, RangeType);
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_RANGE_PAIR)
#undef HSPEX_RANGE_PAIR
#define HSPEX_RANGE_SOURCE(S)                                                                                      \
    template void compute_range_partial<S>(std::shared_ptr<vexlar::data::GenericData<S>>,                          \
                                           std::shared_ptr<vexlar::data::IGenericData>, std::vector<unsigned int>, \
                                           std::optional<std::vector<unsigned int>>, RangeType);
HSPEX_FOR_ELEMENT_TYPES(HSPEX_RANGE_SOURCE)
#undef HSPEX_RANGE_SOURCE

}  // namespace impl

void compute_range(std::shared_ptr<vexlar::data::IGenericData> src, std::shared_ptr<vexlar::data::IGenericData> dst,
                   std::vector<unsigned int> channels, std::optional<std::vector<unsigned int>> wavelengths,
                   RangeType type) {
    // src is cast without being moved, so it survives the tries that fail; the rest is handed on
    // once the type is known.
    bool const done = for_element_type([&]<class S>(std::type_identity<S>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<S>>(src);
        if (!typed) return false;
        impl::compute_range_partial<S>(std::move(typed), std::move(dst), std::move(channels), std::move(wavelengths),
                                       type);
        return true;
    });
    if (!done)
        throw common::exception_cast_error_dynamic(
            translate("Invalid datatype encountered for source data in Range operator!"), 1);
}

}  // namespace vexlar::cuda::computation
