/*
 * Turns a (row, column, channel) position into a flat offset by nesting the axes in the order the
 * layout names.
 */
#include "vexlar/data/types/MemoryLayout.h"

#include "vexlar/common/exceptions.hpp"

namespace vexlar::data {

std::size_t element_index(MemoryLayout layout, std::size_t row, std::size_t column, std::size_t channel,
                          std::size_t rows, std::size_t columns, std::size_t channels) {
    switch (layout) {
    // With 2 rows, 3 columns and 4 channels, element (1, 2, 3) gives (1 * 3 + 2) * 4 + 3 = 23, the
    // last slot.
    case MemoryLayout::rows_columns_channels: return (row * columns + column) * channels + channel;
    case MemoryLayout::columns_rows_channels: return (column * rows + row) * channels + channel;
    case MemoryLayout::columns_channels_rows: return (column * channels + channel) * rows + row;
    case MemoryLayout::channels_columns_rows: return (channel * columns + column) * rows + row;
    case MemoryLayout::rows_channels_columns: return (row * channels + channel) * columns + column;
    case MemoryLayout::channels_rows_columns: return (channel * rows + row) * columns + column;
    }
    // Reached when the stored integer matches no enumerator, as each case returns.
    throw common::exception_enum_not_handled(translate("Unknown or invalid memory layout!"), 1);
}

}  // namespace vexlar::data
