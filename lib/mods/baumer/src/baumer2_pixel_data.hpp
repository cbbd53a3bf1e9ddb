#pragma once
// The pixels of one Baumer buffer as a typed array: copied, unpacked from two pixels in three bytes, or
// binned in software; and the "BaumerAcquisition" pool on which every buffer is processed.
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/IData.h"
#include "vexlar/mods/baumer_sdk/bgapi2.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace vexlar::mods::baumer {

// The process-wide pool, made at the first call (and after a join) from the settings of that moment.
std::shared_ptr<common::VexlarThreadPool> getBaumerThreadPool();

// A width × height × 1 array of the buffer's pixels (the buffer stays with the caller). Empty, with the error
// "Failed to create copy buffer." logged, when the buffer cannot be read or holds fewer bytes than the image.
template <class T>
std::shared_ptr<data::IData> copy_sensor_data(BGAPI2::Buffer* buffer, bool force_no_fragment);
// The same for two 12-bit pixels packed in three bytes, into uint16, by the sensor's layout.
std::shared_ptr<data::IData> copy_sensor_data_packed(BGAPI2::Buffer* buffer, bool force_no_fragment,
                                                     std::string const& sensor_type);

// A width × height × 1 array holding a copy of the pixels at `pixels` (rows without gaps), in the memory
// frames are made in.
template <class T>
std::shared_ptr<data::GenericData<T>> copy_pixels(void const* pixels, std::uint64_t width, std::uint64_t height,
                                                  bool force_no_fragment);

// Converts the first `pixels` / 2 pairs of packed bytes into `target`, split into `threads` chunks on `pool`
// (a caller on a worker of that pool runs the chunks no worker has taken).
void unpack_pairs(std::uint8_t const* packed, std::uint16_t* target, std::uint64_t pixels,
                  std::string const& sensor_type, int threads, std::shared_ptr<common::VexlarThreadPool> const& pool);

// Sums x × y blocks of a uint8 or uint16 image into a new uint16 image (columns / x × rows / y), saturating at
// 65535; the columns and rows left over do not count. exception_not_implemented for other element types.
std::shared_ptr<data::IGenericData> bin_image(data::IGenericData const& image, std::uint32_t x, std::uint32_t y);

}  // namespace vexlar::mods::baumer
