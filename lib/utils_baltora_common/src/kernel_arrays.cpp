/*
 * Small helpers over type-erased arrays: they find the count type, compare extents and layout, and
 * turn a refusal text into a translated exception.
 */
#include "vexlar/baltora_common/kernel_arrays.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

#include <cstdint>
#include <limits>

namespace vexlar::baltora_common {

// Any element type other than these two gives nullopt, leaving the refusal to the caller.
std::optional<count_type> count_type_of(data::IGenericData const* array) {
    if (holds<std::uint8_t>(array, true)) return count_type::uint8;
    if (holds<std::uint16_t>(array, true)) return count_type::uint16;
    return std::nullopt;
}

bool same_shape(data::IGenericData const& a, data::IGenericData const& b) {
    return a.getRows() == b.getRows() && a.getColumns() == b.getColumns() && a.getChannels() == b.getChannels() &&
           a.getMemoryLayout() == b.getMemoryLayout();
}

bool fits_dim3(data::IGenericData const& array) {
    // The bound is inclusive: an extent of 4294967295 still passes.
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    return array.getColumns() <= limit && array.getRows() <= limit && array.getChannels() <= limit;
}

void refuse(std::string const& text) { throw common::exception_invalid_argument(translate(text), 1); }

}  // namespace vexlar::baltora_common
