/*
 * Checks that a table entry occupies 24 bytes, that entries are addressed by row, column and
 * channel, and that freezing the table yields a read-only view with the same values.
 */
#include "vexlar/baltora_processing/lut_data.hpp"

#include "vexlar/data/MemoryFactory.h"

#include <gtest/gtest.h>

using vexlar::baltora_common::lut_data_t;
using vexlar::data::GenericData;
using vexlar::data::MemoryFactory;

TEST(LutData, TypedArrayOfEntriesAndItsReadOnlyForm) {
    MemoryFactory::FactoryArgs args;
    args.type = 2;
    args.zero = true;
    auto const table = GenericData<lut_data_t>::create(2, 3, 4, args);
    // Six floats of four bytes make 24.
    EXPECT_EQ(table->bytes(), 24u);
    EXPECT_EQ(table->totalBytes(), 2u * 3u * 4u * 24u);
    EXPECT_EQ(table->at(1, 2, 3).w2, 0.0f);
    // This is the last of the 24 entries, at index 23.
    table->at(1, 2, 3) = lut_data_t{1, 2, 0.25f, 3, 4, 0.75f};
    // Channels are interleaved per pixel: (row × columns + column) × channels + channel.
    EXPECT_EQ(table->get_data()[(1 * 3 + 2) * 4 + 3].x2, 3.0f);

    auto const frozen = std::dynamic_pointer_cast<GenericData<lut_data_t const> const>(table->freeze());
    ASSERT_NE(frozen, nullptr);
    lut_data_t const& entry = frozen->at(1, 2, 3);
    EXPECT_EQ(entry.y1, 2.0f);
    EXPECT_EQ(entry.w1, 0.25f);
    EXPECT_EQ(entry.y2, 4.0f);
}
