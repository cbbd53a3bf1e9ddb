/*
 * Turns a typed array into the C image buffer: array_buffer refuses hidden arrays, then takes the
 * format from the element type, and image_buffer fills in the sizes.
 */
#include "image_buffer.hpp"

#include "fragment_access.hpp"

#include "vexlar/data/GenericData.h"
#include "vexlar/data/IGenericData.h"

namespace vexlar::sdk {

bool hidden(data::IGenericData const& array) { return array.get_forceNoFragment() && !_allowAccessFragmented.load(); }

std::optional<hspex_imbuffer_format_t> format_of(data::IGenericData const& array) {
    if (dynamic_cast<data::GenericData<uint8_t const> const*>(&array)) return imbuffer_format_uint8;
    if (dynamic_cast<data::GenericData<uint16_t const> const*>(&array)) return imbuffer_format_uint16;
    if (dynamic_cast<data::GenericData<uint32_t const> const*>(&array)) return imbuffer_format_uint32;
    if (dynamic_cast<data::GenericData<float const> const*>(&array)) return imbuffer_format_float;
    return std::nullopt;
}

hspex_imbuffer_t image_buffer(data::IGenericData const& array, hspex_imbuffer_format_t format,
                              std::uint32_t const* wavelengths) {
    hspex_imbuffer_t buffer{};
    // A borrowed pointer: the buffer keeps no share of the array, so the array must outlive every
    // use of it.
    buffer.data = static_cast<uint8_t const*>(array.get_const_anonymous());
    buffer.bytes = static_cast<uint32_t>(array.bytes());
    // 307200 elements of 2 bytes give a length of 614400. The sizes go through fitting, so one too
    // large for its field raises instead of being cut; channels has 16 bits and ends at 65535.
    buffer.length = fitting<uint32_t>(array.length() * array.bytes());
    buffer.width = fitting<uint32_t>(array.getColumns());
    buffer.height = fitting<uint32_t>(array.getRows());
    buffer.channels = fitting<uint16_t>(array.getChannels());
    buffer.format = format;
    buffer.wavelength = wavelengths;
    return buffer;
}

std::optional<hspex_imbuffer_t> array_buffer(data::IGenericData const& array) {
    // Hidden and unsupported arrays give the same empty result.
    if (hidden(array)) return std::nullopt;
    auto const format = format_of(array);
    if (!format) return std::nullopt;
    return image_buffer(array, *format, nullptr);
}

}  // namespace vexlar::sdk
