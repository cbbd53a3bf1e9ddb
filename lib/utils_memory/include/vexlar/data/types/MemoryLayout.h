#pragma once
// Order of an array's three axes in memory, named outermost to innermost. Any int is storable; an
// unknown value is refused only where the layout is used.
#include <cstddef>
#include <cstdint>

namespace vexlar::data {

enum class MemoryLayout : int32_t {
    rows_columns_channels = 1,  // the standard, channels interleaved per pixel
    columns_rows_channels = 2,
    columns_channels_rows = 4,
    channels_columns_rows = 8,
    rows_channels_columns = 16,
    channels_rows_columns = 32,
};

// Index of the element (row, column, channel) in an array of rows × columns × channels in `layout`;
// raises exception_enum_not_handled for an unknown layout.
std::size_t element_index(MemoryLayout layout, std::size_t row, std::size_t column, std::size_t channel,
                          std::size_t rows, std::size_t columns, std::size_t channels);

}  // namespace vexlar::data
