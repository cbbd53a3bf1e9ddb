/*
 * Pins down how extractChannels and extractChannel pick channels out of an interleaved image, on
 * arrays small enough to check by eye. The tests build a source whose values encode pixel and
 * channel, copy into a given destination or let the call make the result, and read the elements
 * back on the host. Refusals are matched on exception type and message, which also fixes which
 * check comes first.
 */
#include "vexlar/cuda/computation/extractChannels.h"

#include "gpu_arrays.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;

// 2 × 2 pixels of four channels; element (pixel p, channel c) holds 10 p + c.
std::shared_ptr<GenericData<uint16_t>> four_channels() {
    std::vector<uint16_t> values;
    // The channel loop is the inner one, so the channels of a pixel lie side by side: pixel 2
    // becomes 20, 21, 22, 23.
    for (uint16_t pixel = 0; pixel < 4; ++pixel)
        for (uint16_t channel = 0; channel < 4; ++channel) values.push_back(10 * pixel + channel);
    return gpu_array<uint16_t>(2, 2, 4, values);
}

// The list is out of order and names a channel twice: pixel 1 holds 10, 11, 12, 13 and must yield
// 13, 10, 13.
TEST(extractChannels, copies_the_listed_channels_of_every_pixel_in_list_order) {
    auto const source = four_channels();
    auto const destination = gpu_array<uint16_t>(2, 2, 3, std::vector<uint16_t>(12));
    extractChannels(source->freeze(), destination, {3, 0, 3});
    EXPECT_EQ(values_of<uint16_t>(*destination), (std::vector<uint16_t>{3, 0, 3, 13, 10, 13, 23, 20, 23, 33, 30, 33}));

    auto const made = extractChannels(source->freeze(), {3, 0, 3});
    EXPECT_EQ(values_of<uint16_t>(*made), values_of<uint16_t>(*destination));
    EXPECT_EQ(made->getMemoryType(), 2);
    EXPECT_EQ(made->getDataPersistancy(), 0);
}

TEST(extractChannels, one_listed_channel_equals_extractChannel) {
    auto const source = four_channels();
    auto const destination = gpu_array<uint16_t>(2, 2, 1, std::vector<uint16_t>(4));
    extractChannels(source, destination, {2});  // a writable source is taken into a destination
    auto const single = extractChannel(source->freeze(), 2, true);
    EXPECT_EQ(values_of<uint16_t>(*destination), (std::vector<uint16_t>{2, 12, 22, 32}));
    EXPECT_EQ(values_of<uint16_t>(*single), values_of<uint16_t>(*destination));
    // The last argument of extractChannel decides the persistancy of the result: true gives 0,
    // false gives 1.
    EXPECT_EQ(single->getDataPersistancy(), 0);
    EXPECT_EQ(extractChannel(source->freeze(), 2, false)->getDataPersistancy(), 1);
}

TEST(extractChannels, copies_bits_unchanged) {
    auto const words = gpu_array<uint16_t>(1, 1, 2, {1, 65535});
    EXPECT_EQ(values_of<uint16_t>(*extractChannel(words->freeze(), 1, true)), std::vector<uint16_t>{65535});

    uint64_t const payload = 0x7ff8'0000'0bad'f00dull;
    auto const doubles = gpu_array<double>(1, 2, 2, {std::bit_cast<double>(payload), 1.0, 2.0, -0.0});
    // Swapping the channels turns (payload, 1.0), (2.0, -0.0) into 1.0, payload, -0.0, 2.0, hence
    // elements 1 and 2 below. They are compared as integers because a NaN equals nothing and -0.0
    // equals 0.0.
    auto const extracted = values_of<double>(*extractChannels(doubles->freeze(), {1, 0}));
    EXPECT_EQ(std::bit_cast<uint64_t>(extracted[1]), payload);
    EXPECT_EQ(std::bit_cast<uint64_t>(extracted[2]), std::bit_cast<uint64_t>(-0.0));
}

TEST(extractChannels, refusals_leave_the_destination_as_it_was) {
    auto const source = four_channels();
    auto const frozen = source->freeze();
    auto const floats = gpu_array<float>(2, 2, 4, std::vector<float>(16, 1.0f));
    std::vector<uint16_t> const kept(6, 77);
    auto const one_row = gpu_array<uint16_t>(1, 2, 3, kept);
    auto const two_channels = gpu_array<uint16_t>(2, 2, 2, std::vector<uint16_t>(8, 77));
    auto const three = gpu_array<uint16_t>(2, 2, 3, std::vector<uint16_t>(12, 77));
    auto const ones = gpu_array<uint16_t>(2, 2, 1, std::vector<uint16_t>(4, 77));

    using value = common::exception_invalid_value;
    using type = common::exception_cast_error_dynamic;
    using argument = common::exception_invalid_argument;
    expect_refused<value>(
        [&] {
            extractChannels(frozen, two_channels, {0, 1, 2});
        },
        "CUDA Extract Channels: Invalid number of channels in output!");
    expect_refused<value>(
        [&] {
            extractChannels(frozen, one_row, {0, 1});
        },  // the rows differ as well
        "CUDA Extract Channels: Invalid number of channels in output!");
    // Three listed channels now match the three of the destination, which leaves the row count, 1
    // against 2, as the reason to refuse.
    expect_refused<value>(
        [&] {
            extractChannels(frozen, one_row, {0, 1, 2});
        },
        "CUDA Extract Channels: Input and output spatial dimensions don't match!");
    // A float source for a uint16_t destination, a null source and a null destination all end in
    // the same cast error.
    for (auto const& given : {std::pair{std::shared_ptr<IGenericData const>(floats), three},
                              std::pair{std::shared_ptr<IGenericData const>(), three},
                              std::pair{frozen, std::shared_ptr<GenericData<uint16_t>>()}})
        expect_refused<type>(
            [&] {
                extractChannels(given.first, given.second, {0, 1, 2});
            },
            "CUDA Extract Channels: Received invalid input data type!");
    // Without a destination the source has to be frozen; the same writable array is accepted when
    // a destination is given.
    expect_refused<type>([&] { extractChannels(source, {0}); },
                         "CUDA Extract Channels: Received invalid input data type!");
    expect_refused<type>([&] { extractChannel(source, 0, true); },
                         "CUDA Extract Channel: Received invalid input data type!");
    std::string const out_of_range = "CUDA Extract Channels: Channel index out of range!";
    // Valid indices are 0 to 3. The bad one stands between good ones, so copying channel 0 before
    // checking the whole list would show up in the 77s compared at the end.
    expect_refused<argument>([&] { extractChannels(frozen, three, {0, 4, 1}); }, out_of_range);
    expect_refused<argument>([&] { extractChannels(frozen, ones, {4}); }, out_of_range);
    expect_refused<argument>([&] { extractChannels(frozen, {1, 4}); }, out_of_range);
    expect_refused<argument>([&] { extractChannel(frozen, 4, true); }, out_of_range);
    expect_refused<argument>([&] { extractChannels(frozen, {}); }, "CUDA Extract Channels: No channel to extract!");
    // Zero listed channels agree with a destination of zero channels, so the channel count check
    // cannot catch this; the empty list needs its own refusal.
    expect_refused<argument>([&] { extractChannels(frozen, gpu_array<uint16_t>(2, 2, 0, {}), {}); },
                             "CUDA Extract Channels: No channel to extract!");

    EXPECT_EQ(values_of<uint16_t>(*one_row), kept);
    EXPECT_EQ(values_of<uint16_t>(*two_channels), std::vector<uint16_t>(8, 77));
    EXPECT_EQ(values_of<uint16_t>(*three), std::vector<uint16_t>(12, 77));
    EXPECT_EQ(values_of<uint16_t>(*ones), std::vector<uint16_t>(4, 77));
}

TEST(extractChannels, arrays_without_pixels_launch_nothing) {
    auto const source = gpu_array<float>(0, 4, 3, {});
    auto const destination = gpu_array<float>(0, 4, 2, {});
    // Both arrays exist before tracing starts, so the trace holds the calls of the extraction
    // alone.
    device::trace_host_calls(true);
    EXPECT_NO_THROW(extractChannels(source, destination, {2, 0}));
    device::trace_host_calls(false);
    EXPECT_TRUE(device::traced_host_calls().empty());
    EXPECT_EQ(extractChannels(source->freeze(), {1})->getColumns(), 4u);
}

}  // namespace
}  // namespace vexlar::cuda::computation
