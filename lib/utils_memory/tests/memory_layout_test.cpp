/*
 * Checks at compile time that the CUDA handle aliases equal the device layer's types, and at run
 * time that each layout maps a small array's elements one to one onto its slots.
 */
#include "vexlar/data/IMemory.h"
#include "vexlar/data/types/MemoryLayout.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace vexlar::data {
namespace {

// Handles pass between memories, pools and the device layer unchanged.
static_assert(std::is_same_v<cudaStream_t, device::stream_t>);
static_assert(std::is_same_v<cudaEvent_t, device::event_t>);

class every_layout : public ::testing::TestWithParam<MemoryLayout> {};

TEST_P(every_layout, gives_each_element_a_slot_of_its_own) {
    // Three different extents, so a formula that multiplies by the wrong axis length cannot pass
    // by coincidence.
    std::size_t const rows = 2, columns = 3, channels = 4;
    std::vector<int> hits(rows * columns * channels, 0);
    for (std::size_t row = 0; row < rows; ++row)
        for (std::size_t column = 0; column < columns; ++column)
            for (std::size_t channel = 0; channel < channels; ++channel) {
                std::size_t const index = element_index(GetParam(), row, column, channel, rows, columns, channels);
                // A failed ASSERT leaves the test before the increment could write past the
                // vector.
                ASSERT_LT(index, hits.size());
                ++hits[index];
            }
    // 24 elements over 24 slots: a count of 1 everywhere means no collision and no gap.
    EXPECT_EQ(hits, std::vector<int>(hits.size(), 1));
}

INSTANTIATE_TEST_SUITE_P(all, every_layout,
                         ::testing::Values(MemoryLayout::rows_columns_channels, MemoryLayout::columns_rows_channels,
                                           MemoryLayout::columns_channels_rows, MemoryLayout::channels_columns_rows,
                                           MemoryLayout::rows_channels_columns, MemoryLayout::channels_rows_columns));

}  // namespace
}  // namespace vexlar::data
