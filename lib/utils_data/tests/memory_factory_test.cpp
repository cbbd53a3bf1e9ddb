#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/MemoryFactory.h"
#include "vexlar/data/MemoryHost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace vexlar::data {
namespace {

using common::exception_implementation_error;

class memory_factory_kinds : public ::testing::TestWithParam<int32_t> {};

TEST_P(memory_factory_kinds, zero_fills_and_copies_in_every_kind) {
    // The tests run on the device layer's host back end, so CUDA is in use and every kind is made.
    auto const kind = GetParam();
    auto zeroed = MemoryFactory::create(64, {kind, true, std::nullopt, true});
    EXPECT_EQ(zeroed->get_type(), kind);
    EXPECT_EQ(zeroed->get_size(), 64u);
    EXPECT_EQ(std::vector<uint8_t>(64, 0), std::vector<uint8_t>(static_cast<uint8_t const*>(zeroed->get_const()),
                                                                static_cast<uint8_t const*>(zeroed->get_const()) + 64));

    std::vector<uint8_t> const bytes{1, 2, 3, 4, 5};
    auto const copied = MemoryFactory::create_from(bytes.data(), bytes.size(), {kind, false, std::nullopt, false});
    auto const again = MemoryFactory::copy(copied, {0, false, std::nullopt, false});
    EXPECT_EQ(again->get_type(), 0);
    EXPECT_EQ(0, std::memcmp(again->get_const(), bytes.data(), bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(all, memory_factory_kinds, ::testing::Values(0, 1, 2));

TEST(memory_factory, refuses_unknown_kinds_and_missing_bytes) {
    for (int32_t const kind : {-1, 3, 100})
        EXPECT_THROW(MemoryFactory::create(8, {kind, false, std::nullopt, false}), common::exception_invalid_state);
    EXPECT_THROW(MemoryFactory::create_from(nullptr, 4, {}), common::exception_invalid_argument);
    EXPECT_THROW(MemoryFactory::copy(nullptr, {}), common::exception_invalid_argument);
    EXPECT_EQ(MemoryFactory::create(0, {})->get_size(), 0u);
}

// 64 MiB, beyond the sizes the allocator serves from its heap: a block it made anew would come zero-filled.
TEST(host_memory, a_pooled_block_given_back_serves_the_next_memory_of_its_size) {
    constexpr std::size_t bytes = std::size_t{64} << 20;
    void* first = nullptr;
    {
        MemoryHostPooled memory(bytes);
        EXPECT_EQ(memory.get_type(), 0);
        EXPECT_TRUE(memory.is_on_host());
        EXPECT_EQ(memory.get_size(), bytes);
        first = memory.get_mutable();
        std::memset(first, 0x5a, bytes);
    }
    MemoryHostPooled again(bytes);
    ASSERT_EQ(again.get_mutable(), first);
    EXPECT_EQ(static_cast<unsigned char const*>(again.get_const())[bytes - 1], 0x5a);
    MemoryHostPooled while_held(bytes);  // the pool hands out idle blocks only
    EXPECT_NE(while_held.get_const(), again.get_const());
    MemoryHostPooled other_size(bytes / 2);
    EXPECT_NE(other_size.get_const(), first);
    EXPECT_THROW(again.get_const_device(), exception_implementation_error);
}

// Of several idle blocks of one size the one given back last serves first, the likeliest to be still in the caches,
// and the others follow newest first. A size of its own, so that only this test's blocks are idle at it.
TEST(host_memory, idle_blocks_of_a_size_serve_newest_first) {
    constexpr std::size_t bytes = (std::size_t{3} << 20) + 4096;
    constexpr std::size_t count = 4;
    std::vector<void const*> given_back;
    {
        std::vector<std::unique_ptr<MemoryHostPooled>> held;
        for (std::size_t i = 0; i < count; ++i) held.push_back(std::make_unique<MemoryHostPooled>(bytes));
        for (auto& memory : held) {
            given_back.push_back(memory->get_const());
            memory.reset();
        }
    }
    std::vector<std::unique_ptr<MemoryHostPooled>> taken;
    for (std::size_t i = 0; i < count; ++i) {
        taken.push_back(std::make_unique<MemoryHostPooled>(bytes));
        EXPECT_EQ(taken.back()->get_const(), given_back[count - 1 - i]) << "take " << i;
    }
}

// Host memory that need not be zero-filled comes from the pool; zero-filled memory and, with CUDA in use (as in
// these tests), the device kinds are made as create makes them.
TEST(memory_factory, reuses_pooled_host_blocks_only_where_the_kind_is_host_and_no_fill_is_asked) {
    EXPECT_NE(dynamic_cast<MemoryHostPooled*>(MemoryFactory::create_reused(64, {0, true, std::nullopt, false}).get()),
              nullptr);
    auto const zeroed = MemoryFactory::create_reused(64, {0, false, std::nullopt, true});
    EXPECT_NE(dynamic_cast<MemoryHostTyped*>(zeroed.get()), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(64, 0), std::vector<uint8_t>(static_cast<uint8_t const*>(zeroed->get_const()),
                                                                static_cast<uint8_t const*>(zeroed->get_const()) + 64));
    for (int32_t const kind : {1, 2}) {
        auto const device = MemoryFactory::create_reused(64, {kind, true, std::nullopt, false});
        EXPECT_EQ(device->get_type(), kind);
        EXPECT_EQ(dynamic_cast<MemoryHost*>(device.get()), nullptr);
    }
}

TEST(host_memory, has_no_device_side) {
    std::vector<uint8_t> foreign(4);
    MemoryHostTyped owning(4, true);
    MemoryHostNoOwnership borrowed(foreign.data(), foreign.size());
    EXPECT_EQ(borrowed.get_const(), foreign.data());

    struct case_t {
        std::function<void()> call;
        std::string text;
    };
    std::vector<case_t> const cases{
        {[&] { owning.get_cuda_stream(); }, "MemoryHostTyped has no cuda stream to get!"},
        {[&] { borrowed.get_cuda_stream(); }, "MemoryHostTyped has no cuda stream to get!"},
        {[&] { owning.get_const_device(); }, "MemoryHostTyped has no device pointer to get!"},
        {[&] { owning.get_mutable_device(); }, "MemoryHostTyped has no device pointer to get!"},
        {[&] { borrowed.get_const_device(); }, "MemoryHostNoOwnership has no device pointer to get!"},
        {[&] { borrowed.get_mutable_device(); }, "MemoryHostNoOwnership has no device pointer to get!"},
    };
    for (auto const& each : cases) {
        try {
            each.call();
            ADD_FAILURE() << "no error for " << each.text;
        } catch (exception_implementation_error const& error) {
            EXPECT_EQ(get_msgid(error.message), each.text);
            EXPECT_EQ(error.code, 1u);
        }
    }
}

}  // namespace
}  // namespace vexlar::data
