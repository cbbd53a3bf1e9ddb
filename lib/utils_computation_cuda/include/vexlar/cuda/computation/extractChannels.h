#pragma once
// Copies chosen channels of an array into another array of the same element type on the GPU, bit for bit.
// Channel j of the destination is source channel channels[j]; indices may repeat and need no order.
// Refused before any memory is touched: an element type or form that does not fit
// (exception_cast_error_dynamic), a destination of another shape (exception_invalid_value), an empty list or
// an index at or beyond the source's channel count (exception_invalid_argument). Work is queued on the
// destination's stream behind the source's, and the source's stream waits for it.
#include "vexlar/data/GenericData.h"

#include <memory>
#include <vector>

namespace vexlar::cuda::computation {

// Into an existing destination of list-length channels; the source may be writable or read-only.
void extractChannels(std::shared_ptr<vexlar::data::IGenericData const> src,
                     std::shared_ptr<vexlar::data::IGenericData> dst, std::vector<unsigned> channels);
// Into a new array in the source's memory kind; the source must be read-only (as freeze() makes it).
std::shared_ptr<vexlar::data::IGenericData> extractChannels(std::shared_ptr<vexlar::data::IGenericData const> src,
                                                            std::vector<unsigned> channels);
// One channel into a new one-channel array whose persistence flag is `persistent`; read-only source.
std::shared_ptr<vexlar::data::IGenericData> extractChannel(std::shared_ptr<vexlar::data::IGenericData const> src,
                                                           unsigned channel, bool persistent);

// The typed layer, for T = uint8_t, uint16_t, uint32_t, float and double.
template <class T>
void extractChannelsSpecific(std::shared_ptr<vexlar::data::GenericData<T> const> src,
                             std::shared_ptr<vexlar::data::GenericData<T>> dst, std::vector<unsigned> channels);
template <class T>
void extractChannelsSpecific(std::shared_ptr<vexlar::data::GenericData<T const> const> src,
                             std::shared_ptr<vexlar::data::GenericData<T>> dst, std::vector<unsigned> channels);
template <class T>
std::shared_ptr<vexlar::data::GenericData<T>> extractChannelsSpecific(
    std::shared_ptr<vexlar::data::GenericData<T const> const> src, std::vector<unsigned> channels);
template <class T>
std::shared_ptr<vexlar::data::GenericData<T>> extractChannelSpecific(
    std::shared_ptr<vexlar::data::GenericData<T const> const> src, unsigned channel, bool persistent);

}  // namespace vexlar::cuda::computation
