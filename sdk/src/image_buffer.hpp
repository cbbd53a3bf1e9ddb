#pragma once
// How the C interface hands a typed array to the application: a hspex_imbuffer_t describing the array's own
// host memory, nothing copied. Used by the measurement image getter and by the view getter.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

#include "hspex_types.h"

#include <cstdint>
#include <optional>

namespace vexlar::data {
class IGenericData;
}

namespace vexlar::sdk {

// An array marked never to be fragmented, while applications may not read those.
bool hidden(data::IGenericData const& array);

// The buffer format of a read-only array of uint8, uint16, uint32 or float elements; nothing for any other.
std::optional<hspex_imbuffer_format_t> format_of(data::IGenericData const& array);

template <class Target, class Source>
Target fitting(Source value) {
    return common::secure_cast_throwing<Target>(value, translate("Image too large for an image buffer."));
}

// `length` counts bytes. Raises exception_cast_error when a size does not fit its field.
hspex_imbuffer_t image_buffer(data::IGenericData const& array, hspex_imbuffer_format_t format,
                              std::uint32_t const* wavelengths);

// The buffer of an array without wavelengths; nothing when it is hidden or has no buffer format.
std::optional<hspex_imbuffer_t> array_buffer(data::IGenericData const& array);

}  // namespace vexlar::sdk
