/*
 * Checks mergeChannels, which interleaves single-channel device arrays into one multi-channel
 * destination, clipping at a ceiling and converting to the destination's element type. Conversion
 * is tried first with one source through merged_one, then the interleaving with three sources. The
 * refusal test pairs each bad argument with its exception type and message, and reads the shared
 * destinations back at the end to show that no refused call wrote to them. The last test traces
 * host calls around an empty merge and expects none.
 */
#include "vexlar/cuda/computation/mergeChannels.h"

#include "gpu_arrays.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;

// One source merged into a one-channel destination of D.
template <class D, class S>
std::vector<D> merged_one(std::vector<S> const& values, float ceiling) {
    // Filled with 7 beforehand, a value none of the expected results contain, so an element the
    // merge failed to write would show up.
    auto const destination = gpu_column<D>(std::vector<D>(values.size(), D{7}));
    mergeChannels({gpu_column<S>(values)}, destination, ceiling);
    return values_of<D>(*destination);
}

TEST(mergeChannels, clips_from_above_and_stores_truncated_and_saturated) {
    std::vector<float> const values{-3.5f, 12.9f, 254.99f, 300.0f, float_nan, float_inf};
    // Integers drop the fraction (12.9 gives 12, 254.99 gives 254), negatives and NaN become 0,
    // and 300 and infinity stop at the ceiling.
    EXPECT_EQ(merged_one<uint8_t>(values, 255.0f), (std::vector<uint8_t>{0, 12, 254, 255, 0, 255}));
    auto const floats = merged_one<float>(values, 255.0f);
    EXPECT_EQ(floats[0], -3.5f);
    EXPECT_EQ(floats[1], 12.9f);
    EXPECT_EQ(floats[2], 254.99f);
    EXPECT_EQ(floats[3], 255.0f);
    // The ceiling clips from above alone, so in a float destination NaN survives, as -3.5 does.
    EXPECT_TRUE(std::isnan(floats[4]));
    EXPECT_EQ(floats[5], 255.0f);
    // A ceiling below zero pulls each number down to -1 or lower, which an unsigned destination
    // stores as 0.
    EXPECT_EQ(merged_one<uint8_t>(values, -1.0f), std::vector<uint8_t>(6, 0));
    // With the ceiling out of reach at 1000, it is the range of uint8_t that limits 300 to 255.
    EXPECT_EQ(merged_one<uint8_t>(std::vector<float>{300.0f}, 1000.0f), std::vector<uint8_t>{255});
    // Elements pass through single precision even between equal types: 16777217 is 2^24 + 1, which
    // a float cannot hold, and comes back as 16777216. The double 0.1 on the next line likewise
    // returns as the nearest float.
    EXPECT_EQ(merged_one<uint32_t>(std::vector<uint32_t>{16777217}, 4294967295.0f), std::vector<uint32_t>{16777216});
    EXPECT_EQ(merged_one<double>(std::vector<double>{0.1}, 1.0f), std::vector<double>{0.100000001490116119384765625});
}

TEST(mergeChannels, source_k_becomes_channel_k_of_every_pixel) {
    auto const a = gpu_array<uint16_t>(2, 2, 1, {0, 1, 2, 3});
    auto const b = gpu_array<uint16_t>(2, 2, 1, {10, 11, 12, 13});
    auto const c = gpu_array<uint16_t>(2, 2, 1, {20, 21, 22, 23});
    auto const destination = gpu_array<float>(2, 2, 3, std::vector<float>(12));
    mergeChannels({a, b, c}, destination, 1000.0f);
    // The channels of a pixel lie next to each other: pixel 0 takes element 0 of a, b and c,
    // giving 0, 10, 20, before pixel 1 starts with 1, 11, 21.
    EXPECT_EQ(values_of<float>(*destination), (std::vector<float>{0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23}));
}

TEST(mergeChannels, refusals_in_order_leave_the_destination_as_it_was) {
    // The element type follows the argument, so the integer pixels need typed literals such as
    // uint16_t{3}.
    auto const pixel = [](auto value) { return gpu_array<decltype(value)>(1, 1, 1, {value}); };
    auto const f = pixel(1.0f), g = pixel(2.0f);
    auto const u = pixel(uint16_t{3});
    auto const three = gpu_array<uint8_t>(1, 1, 3, {9, 9, 9});
    auto const two = gpu_array<uint8_t>(1, 1, 2, {9, 9});

    using argument = common::exception_invalid_argument;
    using type = common::exception_cast_error_dynamic;
    expect_refused<argument>([&] { mergeChannels({}, three, 255.0f); },
                             "MergeChannels called with zero input channels!");
    expect_refused<type>(
        [&] {
            // This list also mixes types, so the message shows that an unsupported first source is
            // reported ahead of the mismatch. A null first source below gets the same answer.
            mergeChannels({pixel(int16_t{1}), f, g}, three, 255.0f);
        },
        "Invalid datatype encountered for source data in MergeChannels operator!");
    expect_refused<type>(
        [&] {
            mergeChannels({nullptr, f, g}, three, 255.0f);
        },
        "Invalid datatype encountered for source data in MergeChannels operator!");
    expect_refused<type>(
        [&] {
            // uint16_t is a valid source type in itself; here it is refused for differing from the
            // floats, whether it stands last or, in the next case, first.
            mergeChannels({f, g, u}, three, 255.0f);
        },
        "MergeChannels: Not all input channels have the same type!");
    expect_refused<type>(
        [&] {
            mergeChannels({u, f, g}, three, 255.0f);
        },
        "MergeChannels: Not all input channels have the same type!");
    expect_refused<type>(
        [&] {
            mergeChannels({f, g, f}, gpu_array<int16_t>(1, 1, 3, {9, 9, 9}), 255.0f);
        },
        "Invalid datatype encountered for destination data in MergeChannels operator!");
    expect_refused<type>(
        [&] {
            // Casting away const does not make a frozen array writable: it is refused like a
            // destination of an unsupported type.
            mergeChannels({f, g, f}, std::const_pointer_cast<IGenericData>(three->freeze()), 255.0f);
        },
        "Invalid datatype encountered for destination data in MergeChannels operator!");
    expect_refused<argument>(
        [&] {
            mergeChannels({f, g}, three, 255.0f);
        },
        "MergeChannels: Output channel count does not match input element count!");
    expect_refused<argument>(
        [&] {
            // A source must have exactly one channel, so zero channels are refused too, with the
            // same message as two.
            mergeChannels({f, gpu_array<float>(1, 1, 0, {})}, two, 255.0f);
        },
        "MergeChannels: Input element has more than one channel!");
    expect_refused<argument>(
        [&] {
            mergeChannels({f, gpu_array<float>(1, 1, 2, {1, 2})}, two, 255.0f);
        },
        "MergeChannels: Input element has more than one channel!");
    // Both arrays hold 640 * 480 elements with the two dimensions swapped, so comparing element
    // counts alone would let this pair through.
    auto const wide = gpu_array<float>(480, 640, 1, std::vector<float>(640 * 480));
    auto const tall = gpu_array<uint8_t>(640, 480, 1, std::vector<uint8_t>(640 * 480, 9));
    expect_refused<argument>([&] { mergeChannels({wide}, tall, 255.0f); },
                             "MergeChannels: Input element does not match spatial resolution of output!");

    // The destinations were handed to the refused calls above and must still hold their nines.
    EXPECT_EQ(values_of<uint8_t>(*three), (std::vector<uint8_t>{9, 9, 9}));
    EXPECT_EQ(values_of<uint8_t>(*two), (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(values_of<uint8_t>(*tall), std::vector<uint8_t>(640 * 480, 9));
}

TEST(mergeChannels, a_destination_without_pixels_launches_nothing) {
    auto const source = gpu_array<float>(0, 5, 1, {});
    auto const destination = gpu_array<uint8_t>(0, 5, 1, {});
    // Tracing starts after both arrays exist, so the list covers the merge alone.
    device::trace_host_calls(true);
    EXPECT_NO_THROW(mergeChannels({source}, destination, 255.0f));
    device::trace_host_calls(false);
    EXPECT_TRUE(device::traced_host_calls().empty());
}

}  // namespace
}  // namespace vexlar::cuda::computation
