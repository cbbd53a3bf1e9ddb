/*
 * Checks the typed three-dimensional array: its construction over shared memory, size checks,
 * freezing into a read-only view, deep copies, moves between kinds of memory and the mapping from
 * position to element. Arrays are made either over an existing memory block or through a factory
 * whose arguments choose the kind of memory. Freezing shares the block while copying makes a new
 * one, and the tests tell the two apart by comparing memory pointers or by writing to the source.
 * The last test follows one value from device memory to the host.
 */
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/MemoryHost.h"

#include "hspex_test/capturing_sink.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vexlar::data {
namespace {

// The first value selects the kind of memory: 0 stands for the host here, and the tests that need
// CUDA memory pass 2.
MemoryFactory::FactoryArgs const host{0, false, std::nullopt, false};

TEST(generic_data, constructor_checks_the_memory_size) {
    // The block holds 24 elements of 2 bytes, which is 48 bytes and an exact fit for 2 × 3 × 4.
    auto const memory = std::make_shared<MemoryHostTyped>(2 * 3 * 4 * sizeof(uint16_t), false);
    GenericData<uint16_t> const fitting(2, 3, 4, memory, true, MemoryLayout::rows_columns_channels);
    EXPECT_EQ(fitting.getRows(), 2u);
    EXPECT_EQ(fitting.getColumns(), 3u);
    EXPECT_EQ(fitting.length(), 24u);
    EXPECT_TRUE(fitting.get_forceNoFragment());
    EXPECT_EQ(fitting.getDataPersistancy(), 0);
    try {
        // A shape of 3 × 3 × 4 needs 72 bytes, but the block has only 48, so the constructor must
        // throw.
        GenericData<uint16_t> const wrong(3, 3, 4, memory, false, MemoryLayout::rows_columns_channels);
        FAIL();
    } catch (common::exception_corrupted_data const& error) {
        EXPECT_EQ(get_msgid(error.message), "corrupted data exception");
        EXPECT_EQ(error.code, 1u);
    }
    // Without memory, zeroed host memory of the right size is made.
    GenericData<float> const made(2, 2, 1, nullptr, false, MemoryLayout::rows_columns_channels);
    EXPECT_EQ(made.totalBytes(), 16u);
    EXPECT_EQ(made.get_data()[3], 0.0f);
}

TEST(generic_data, create_takes_columns_rows_channels_and_refuses_overflowing_sizes) {
    // This overload reads columns first, unlike the one with separate numbers, which takes rows
    // first. The shape 5, 2, 3 gives 30 elements of 4 bytes, hence the 120 bytes below.
    uint64_t const dims[3] = {5, 2, 3};
    auto const array = GenericData<uint32_t>::create(dims, {0, false, std::nullopt, true});
    EXPECT_EQ(array->getColumns(), 5u);
    EXPECT_EQ(array->getRows(), 2u);
    EXPECT_EQ(array->getChannels(), 3u);
    EXPECT_EQ(std::vector<uint64_t>(array->size(), array->size() + 3), (std::vector<uint64_t>{5, 2, 3}));
    EXPECT_EQ(array->bytes(), 4u);
    EXPECT_EQ(array->totalBytes(), 120u);
    // The element count would be 2^65, which wraps to 0 in 64 bits. The product therefore has to
    // be checked for overflow before it is used as a size.
    EXPECT_THROW(GenericData<uint64_t>::create(1ull << 31, 1ull << 31, 8, host), common::exception_invalid_argument);
}

TEST(generic_data, read_only_and_writable_arrays_are_told_apart_by_cast) {
    std::shared_ptr<IGenericData> writable = GenericData<uint8_t>::create(1, 1, 1, host);
    // Freezing changes the element type to uint8_t const. That makes it an unrelated class, so a
    // cast to the writable type gives null even when the target is itself const.
    std::shared_ptr<IGenericData const> frozen = writable->freeze();
    EXPECT_NE(std::dynamic_pointer_cast<GenericData<uint8_t>>(writable), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<GenericData<uint8_t const> const>(writable), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<GenericData<uint8_t const> const>(frozen), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<GenericData<uint8_t> const>(frozen), nullptr);
}

TEST(generic_data, freeze_shares_the_memory_and_keeps_marks) {
    auto const array = GenericData<int16_t>::create(2, 2, 1, host, true, MemoryLayout::columns_rows_channels);
    // With persistent off, getDataPersistancy gives 1 instead of 0, which shows below that the
    // mark was carried over.
    array->persistent = false;
    auto const frozen = array->freeze();
    // The frozen array is a view and not a snapshot: both use one block, so later writes through
    // the writable array show in it.
    EXPECT_EQ(frozen->getMemory(), array->getMemory());
    EXPECT_TRUE(frozen->get_forceNoFragment());
    EXPECT_EQ(frozen->getMemoryLayout(), MemoryLayout::columns_rows_channels);
    EXPECT_EQ(frozen->getDataPersistancy(), 1);
    // A read-only array hands out itself.
    EXPECT_EQ(frozen->freeze(), frozen);
    // One not owned by a shared_ptr gives a new view instead of failing.
    GenericData<int16_t const> const standalone(2, 2, 1, array->getMemory(), false,
                                                MemoryLayout::rows_columns_channels);
    EXPECT_EQ(standalone.freeze()->getMemory(), array->getMemory());
}

TEST(generic_data, freezing_an_empty_array_logs_and_gives_nothing) {
    // The capture has to exist before freeze is called, or the message would be missed.
    hspex_test::scoped_capture capture;
    GenericData<float> const empty;
    EXPECT_EQ(empty.freeze(), nullptr);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Cannot freeze empty GenericData!"});
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(empty.get_const_anonymous(), nullptr);
    EXPECT_TRUE(empty.to_mat_const().empty());
    // Freezing an empty array only logs and returns null, whereas both ways of copying it throw.
    EXPECT_THROW(empty.copy_const(host), common::exception_implementation_error);
    EXPECT_THROW(empty.getMatCopy(), common::exception_implementation_error);
}

TEST(generic_data, copies_are_deep_and_keep_layout_flags_and_persistence) {
    auto const array = GenericData<double>::create(1, 3, 1, host, true, MemoryLayout::channels_rows_columns);
    array->persistent = false;
    std::iota(array->get_data(), array->get_data() + 3, 1.0);
    // This copy goes to CUDA memory and the next one is made from it back on the host, so the
    // values pass through both kinds.
    auto const copy = array->copy_const({2, false, std::nullopt, false});
    auto const mutable_copy =
        std::dynamic_pointer_cast<GenericData<double const> const>(copy)->copy_mutable_explicit(host);
    // Writing to the source after both copies exist would change the 1.0 expected below if either
    // shared its memory.
    array->get_data()[0] = 42.0;
    // The casts give both pointers one type, without which the braced list could not be deduced.
    for (auto const& each : {std::static_pointer_cast<IGenericData const>(copy),
                             std::static_pointer_cast<IGenericData const>(mutable_copy)}) {
        EXPECT_EQ(static_cast<double const*>(each->get_const_anonymous())[0], 1.0);
        EXPECT_EQ(each->getMemoryLayout(), MemoryLayout::channels_rows_columns);
        EXPECT_TRUE(each->get_forceNoFragment());
        EXPECT_EQ(each->getDataPersistancy(), 1);
    }
    EXPECT_EQ(copy->getMemoryType(), 2);
}

TEST(generic_data, move_to_replaces_the_memory_only_for_another_kind) {
    auto const array = GenericData<uint8_t const>::create(2, 2, 1, MemoryFactory::create(4, {0, false, {}, true}));
    auto const before = array->getMemory();
    // The block is host memory already, so this move must leave it alone.
    array->moveTo(host);
    EXPECT_EQ(array->getMemory(), before);
    // Another kind of memory means a new block, so the array's memory pointer changes while its
    // shape stays.
    array->moveTo({2, true, std::nullopt, false});
    EXPECT_EQ(array->getMemoryType(), 2);
    EXPECT_NE(array->getMemory(), before);
    EXPECT_EQ(array->length(), 4u);
}

// Pairs a layout with the flat index that one fixed position must have under it.
struct layout_case {
    MemoryLayout layout;
    std::size_t expected;  // index of (row 1, column 2, channel 3) in 2 × 3 × 4
};

class element_addressing : public ::testing::TestWithParam<layout_case> {};

TEST_P(element_addressing, follows_the_layout) {
    auto const [layout, expected] = GetParam();
    // The position comes first as row, column, channel, followed by the extents in the same order.
    EXPECT_EQ(element_index(layout, 1, 2, 3, 2, 3, 4), expected);
    auto const array = GenericData<uint16_t>::create(2, 3, 4, {0, false, std::nullopt, true}, false, layout);
    array->at(1, 2, 3) = 7;
    EXPECT_EQ(array->get_data()[expected], 7);
}

// A layout's name lists its axes from the slowest to the fastest varying. The index is (first *
// extent of second + second) * extent of third + third, so rows_columns_channels gives (1 * 3 + 2)
// * 4 + 3 = 23.
INSTANTIATE_TEST_SUITE_P(all, element_addressing,
                         ::testing::Values(layout_case{MemoryLayout::rows_columns_channels, (1 * 3 + 2) * 4 + 3},
                                           layout_case{MemoryLayout::columns_rows_channels, (2 * 2 + 1) * 4 + 3},
                                           layout_case{MemoryLayout::columns_channels_rows, (2 * 4 + 3) * 2 + 1},
                                           layout_case{MemoryLayout::channels_columns_rows, (3 * 3 + 2) * 2 + 1},
                                           layout_case{MemoryLayout::rows_channels_columns, (1 * 4 + 3) * 3 + 2},
                                           layout_case{MemoryLayout::channels_rows_columns, (3 * 2 + 1) * 3 + 2}));

TEST(element_addressing, refuses_unknown_layouts_and_positions_outside) {
    try {
        // The number 3 names no layout, so the function must throw instead of picking one.
        element_index(static_cast<MemoryLayout>(3), 0, 0, 0, 1, 1, 1);
        FAIL();
    } catch (common::exception_enum_not_handled const& error) {
        EXPECT_EQ(get_msgid(error.message), "Unknown or invalid memory layout!");
    }
    auto const array = GenericData<uint8_t>::create(1, 1, 1, host);
    // Column 1 is the first position past the end of a single column.
    EXPECT_THROW(array->at(0, 1, 0), common::exception_invalid_argument);
}

}  // namespace
}  // namespace vexlar::data

namespace vexlar::data {
namespace {

TEST(generic_data_in_cuda_memory, written_on_the_device_read_on_the_host_zeroed_and_freed_keeps_values) {
    auto const array = GenericData<uint16_t>::create(2, 2, 1, {2, true, std::nullopt, true});
    ASSERT_EQ(array->getMemoryType(), 2);
    // The pointer is used directly by host code below, so this needs memory that both sides can
    // address.
    auto* device = static_cast<uint16_t*>(array->getMemory()->get_mutable_device());
    EXPECT_EQ(device[3], 0);  // zero-filled
    device[3] = 1234;
    // Asking for the mutable device pointer makes the device side the current one, so the host
    // side no longer counts as up to date.
    EXPECT_FALSE(array->getMemory()->is_on_host());

    auto const frozen = array->freeze();
    // Reading through the matrix needs the value on the host, so the device's 1234 must have been
    // brought over by then.
    EXPECT_EQ(frozen->to_mat_const().at<uint16_t>(1, 1), 1234);
    // Releasing the device side must not lose the value, which is read once more from the host
    // below.
    frozen->freeGpu(false);
    EXPECT_FALSE(frozen->getMemory()->is_on_device());
    EXPECT_EQ(static_cast<uint16_t const*>(frozen->get_const_anonymous())[3], 1234);
    EXPECT_NE(frozen->get_cuda_stream(), nullptr);
}

}  // namespace
}  // namespace vexlar::data
