/*
 * Copies chosen channels of an image on the GPU, either into a destination the caller supplies or
 * into a newly made one. The entry points on untyped images try the element types in turn with
 * dynamic casts and pass the match to the typed templates, which meet in extract_into; that checks
 * list and shapes and launches a kernel on the destination's stream. Bad arguments end in
 * exceptions before a kernel is launched. The forms that make a new image take read-only sources
 * alone, while those filling a given destination take writable ones too.
 */
#include "vexlar/cuda/computation/extractChannels.h"

#include "element_types.hpp"
#include "refusals.hpp"
#include "kernels/extractChannels.h"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/common/exceptions.hpp"

#include <algorithm>

namespace vexlar::cuda::computation {
namespace {

// An index past the source's channels would read outside the source.
void check_list(std::vector<unsigned> const& channels, uint64_t source_channels) {
    // The emptiness test has to come first: max_element of an empty list yields the end iterator,
    // which must not be dereferenced.
    if (channels.empty())
        throw common::exception_invalid_argument(translate("CUDA Extract Channels: No channel to extract!"), 1);
    // Testing the largest index covers the whole list. With three source channels {2, 0} passes,
    // since 2 < 3, while {0, 3} is refused. Repeated indices pass, so a list may be longer than
    // the source has channels.
    if (*std::ranges::max_element(channels) >= source_channels)
        throw common::exception_invalid_argument(translate("CUDA Extract Channels: Channel index out of range!"), 1);
}

// The source comes in untyped so that the writable and the read-only forms share this body. The
// caller must already have established that its elements are T, because the memory is cast below
// without another test.
template <class T>
void extract_into(vexlar::data::IGenericData const& source, vexlar::data::GenericData<T>& destination,
                  std::vector<unsigned> const& channels) {
    if (destination.getChannels() != channels.size())
        throw common::exception_invalid_value(translate("CUDA Extract Channels: Invalid number of channels in output!"),
                                              1);
    if (destination.getColumns() != source.getColumns() || destination.getRows() != source.getRows())
        throw common::exception_invalid_value(
            translate("CUDA Extract Channels: Input and output spatial dimensions don't match!"), 1);
    // Stands before the early return for empty images, so a bad list is refused even when there is
    // no pixel to copy.
    check_list(channels, source.getChannels());

    cudaStream_t const work = destination.get_cuda_stream();
    cudaStream_t const sources[] = {source.get_cuda_stream()};
    uint64_t const pixels = source.getColumns() * source.getRows();
    if (pixels == 0) return;
    auto const* const from = static_cast<T const*>(source.getMemory()->get_const_device());
    auto* const to = static_cast<T*>(destination.getMemory()->get_mutable_device());
    uint64_t const source_channels = source.getChannels();
    frame::ordered_after_sources(work, sources, [&] {
        // One channel needs no device copy of the list.
        if (channels.size() == 1) {
            // The index itself goes into this kernel object, whereas the longer form below carries
            // a pointer to a list.
            frame::launch_checked(extractChannelKernel<T>{from, to, source_channels, channels.front()}, pixels, work);
            return;
        }
        // The vector's elements lie in host memory, so the kernel is given the address of a device
        // copy instead. That address is known only inside the callback, which is why the launch
        // sits there.
        frame::with_device_copy(channels, work, [&](unsigned const* list) {
            frame::launch_checked(kernel_extract_channels<T>{from, to, list, source_channels, channels.size()}, pixels,
                                  work);
        });
    });
}

// The list is checked before the allocation, so a refused request creates no image. extract_into
// repeats that check along with the shape tests, which the new image meets because its rows,
// columns and channel count come from the same values: a list {2, 0} gives it two channels.
template <class T>
std::shared_ptr<vexlar::data::GenericData<T>> extract_new(vexlar::data::IGenericData const& source,
                                                          std::vector<unsigned> const& channels) {
    check_list(channels, source.getChannels());
    auto extracted = vexlar::data::GenericData<T>::create(source.getRows(), source.getColumns(), channels.size(),
                                                          {source.getMemoryType(), true, std::nullopt, false});
    extract_into(source, *extracted, channels);
    return extracted;
}

// Calls extract(read-only source) for the source's element type; refuses writable sources with `text`.
template <class Extract>
std::shared_ptr<vexlar::data::IGenericData> from_read_only(std::shared_ptr<vexlar::data::IGenericData const> const& src,
                                                           char const* text, Extract&& extract) {
    std::shared_ptr<vexlar::data::IGenericData> extracted;
    // The visitor answers true at the first type that fits, which ends the search, so extract runs
    // at most once. The callers that move their list away inside extract depend on this.
    for_element_type([&]<class T>(std::type_identity<T>) {
        auto const typed = std::dynamic_pointer_cast<vexlar::data::GenericData<T const> const>(src);
        // The cast asks for const elements: a writable image of the same type gives null here and
        // the search goes on. A null source fails for each type and so ends in the refusal below.
        if (typed) extracted = extract(typed);
        return typed != nullptr;
    });
    if (!extracted) refuse_type(text);
    return extracted;
}

}  // namespace

template <class T>
void extractChannelsSpecific(std::shared_ptr<vexlar::data::GenericData<T> const> src,
                             std::shared_ptr<vexlar::data::GenericData<T>> dst, std::vector<unsigned> channels) {
    extract_into(*src, *dst, channels);
}

template <class T>
void extractChannelsSpecific(std::shared_ptr<vexlar::data::GenericData<T const> const> src,
                             std::shared_ptr<vexlar::data::GenericData<T>> dst, std::vector<unsigned> channels) {
    extract_into(*src, *dst, channels);
}

template <class T>
std::shared_ptr<vexlar::data::GenericData<T>> extractChannelsSpecific(
    std::shared_ptr<vexlar::data::GenericData<T const> const> src, std::vector<unsigned> channels) {
    return extract_new<T>(*src, channels);
}

// The one-element list leads to the kernel that takes a single index. The persistent flag is set
// on the new image after the extraction has returned; the source's own flag is not consulted.
template <class T>
std::shared_ptr<vexlar::data::GenericData<T>> extractChannelSpecific(
    std::shared_ptr<vexlar::data::GenericData<T const> const> src, unsigned channel, bool persistent) {
    auto extracted = extract_new<T>(*src, {channel});
    extracted->persistent = persistent;
    return extracted;
}

// The destination's element type picks T and the source must hold the same type, since no
// conversion is done. For a uint16_t source and a float destination, the float round finds the
// destination but neither source cast fits, the other rounds fail on the destination, and the call
// is refused. A null pointer on either side ends the same way.
void extractChannels(std::shared_ptr<vexlar::data::IGenericData const> src,
                     std::shared_ptr<vexlar::data::IGenericData> dst, std::vector<unsigned> channels) {
    bool const extracted = for_element_type([&]<class T>(std::type_identity<T>) {
        auto const to = std::dynamic_pointer_cast<vexlar::data::GenericData<T>>(dst);
        if (!to) return false;
        // The list is moved only on branches that end in true, so no later round can meet an
        // emptied list.
        if (auto const writable = std::dynamic_pointer_cast<vexlar::data::GenericData<T> const>(src))
            extractChannelsSpecific<T>(writable, to, std::move(channels));
        else if (auto const read_only = std::dynamic_pointer_cast<vexlar::data::GenericData<T const> const>(src))
            extractChannelsSpecific<T>(read_only, to, std::move(channels));
        else
            return false;
        return true;
    });
    if (!extracted) refuse_type("CUDA Extract Channels: Received invalid input data type!");
}

std::shared_ptr<vexlar::data::IGenericData> extractChannels(std::shared_ptr<vexlar::data::IGenericData const> src,
                                                            std::vector<unsigned> channels) {
    return from_read_only(src, "CUDA Extract Channels: Received invalid input data type!",
                          [&](auto const& typed) -> std::shared_ptr<vexlar::data::IGenericData> {
                              // The template deduces plain T from the pointer to GenericData<T
                              // const>, so the new image has writable elements although its source
                              // has not.
                              return extractChannelsSpecific(typed, std::move(channels));
                          });
}

std::shared_ptr<vexlar::data::IGenericData> extractChannel(std::shared_ptr<vexlar::data::IGenericData const> src,
                                                           unsigned channel, bool persistent) {
    return from_read_only(src, "CUDA Extract Channel: Received invalid input data type!",
                          [&](auto const& typed) -> std::shared_ptr<vexlar::data::IGenericData> {
                              return extractChannelSpecific(typed, channel, persistent);
                          });
}

#define HSPEX_EXTRACTION(T)                                                                                         \
    template void extractChannelsSpecific<T>(std::shared_ptr<vexlar::data::GenericData<T> const>,                   \
                                             std::shared_ptr<vexlar::data::GenericData<T>>, std::vector<unsigned>); \
    template void extractChannelsSpecific<T>(std::shared_ptr<vexlar::data::GenericData<T const> const>,             \
                                             std::shared_ptr<vexlar::data::GenericData<T>>, std::vector<unsigned>); \
    template std::shared_ptr<vexlar::data::GenericData<T>> extractChannelsSpecific<T>(                              \
        std::shared_ptr<vexlar::data::GenericData<T const> const>, std::vector<unsigned>);                          \
    template std::shared_ptr<vexlar::data::GenericData<T>> extractChannelSpecific<T>(                               \
        std::shared_ptr<vexlar::data::GenericData<T const> const>, unsigned, bool);
// The template bodies stand in this source file, so the instances that other sources link against
// have to be made here, one set per element type.
HSPEX_FOR_ELEMENT_TYPES(HSPEX_EXTRACTION)
#undef HSPEX_EXTRACTION

}  // namespace vexlar::cuda::computation
