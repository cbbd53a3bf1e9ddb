// The select kernel on the device layer's host back end, with arrays in CUDA-optimised memory.
#include "vexlar/cuda/userplugin/select.hpp"

#include "../src/kernels/select.h"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/device/device.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/refusal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vexlar::cuda::userplugin {
namespace {

using hspex_test::array_of;
using hspex_test::expect_refused;
using hspex_test::optimised_memory;
using hspex_test::values_of;

// Serves both as an input value, which takes b, and as a threshold.
float const nan = std::numeric_limits<float>::quiet_NaN();

// The values fill a single row, and the number of columns follows from the channels: four values
// with two channels are two pixels.
template <class T>
std::shared_ptr<vexlar::data::GenericData<T>> row(std::vector<T> const& values, uint64_t channels = 1) {
    return array_of<T>(values, 1, channels, optimised_memory);
}

// The result takes its columns from the input, so the shape errors tested elsewhere need a result
// of their own.
std::vector<float> selected(std::shared_ptr<vexlar::data::IGenericData> input,
                            std::shared_ptr<vexlar::data::IGenericData> a,
                            std::shared_ptr<vexlar::data::IGenericData> b, float threshold,
                            uint64_t result_channels = 1) {
    auto const result = vexlar::data::GenericData<float>::create(1, input->getColumns(), result_channels,
                                                                 {optimised_memory, true, {}, true});
    runSelectKernel(input, a, b, result, threshold);
    return values_of<float>(*result);
}

TEST(select_kernel, takes_b_above_the_threshold_and_at_nan_and_a_elsewhere) {
    auto const input = row<float>({0.2f, 0.5f, 0.7f, nan});
    // 0.5 is not above 0.5 and so still takes a; the comparison is strict. Both operands are
    // single pixels and serve all four positions.
    EXPECT_EQ(selected(input, row<float>({1}), row<float>({2}), 0.5f), (std::vector<float>{1, 1, 2, 2}));
    // With full-size operands each pixel comes from its own position, so the values also show
    // where they were read.
    EXPECT_EQ(selected(input, row<float>({10, 11, 12, 13}), row<float>({20, 21, 22, 23}), 0.5f),
              (std::vector<float>{10, 11, 22, 23}));
    // A single pixel of five channels gives its first channel to a one-channel result.
    EXPECT_EQ(selected(input, array_of<float>({7, 8, 9, 10, 11}, 1, 5, optimised_memory), row<float>({2}), 0.5f),
              (std::vector<float>{7, 7, 2, 2}));
    // Each channel of the result from the same channel of the chosen operand, steered by the input's first.
    auto const two_channel_input = row<float>({0.2f, 9.0f, 0.7f, -9.0f}, 2);
    // Pixel 0 has 0.2 and takes the single pixel of a, pixel 1 has 0.7 and takes the second pixel
    // of b. The input's second channel, 9 and -9, would reverse both choices if it were used.
    EXPECT_EQ(selected(two_channel_input, row<float>({1, 2}, 2), row<float>({5, 6, 7, 8}, 2), 0.5f, 2),
              (std::vector<float>{1, 2, 7, 8}));
}

TEST(select_kernel, compares_a_byte_input_with_the_threshold_rounded_and_clamped) {
    auto const input = row<uint8_t>({0, 1, 2, 254, 255});
    struct byte_case {
        float threshold;
        std::vector<float> expected;
    };
    // The thresholds become the bytes 1, 0, 0, 255, 254 and 0. Negative values and NaN end at 0,
    // so the byte 0 takes a and all others take b. At 255 nothing is above, and at 254 only the
    // byte 255 is.
    byte_case const cases[] = {{0.5f, {1, 1, 2, 2, 2}},   {0.49f, {1, 2, 2, 2, 2}},  {-3.0f, {1, 2, 2, 2, 2}},
                               {300.0f, {1, 1, 1, 1, 1}}, {254.4f, {1, 1, 1, 1, 2}}, {nan, {1, 2, 2, 2, 2}}};
    for (auto const& each : cases)
        EXPECT_EQ(selected(input, row<float>({1}), row<float>({2}), each.threshold), each.expected) << each.threshold;
}

TEST(select_kernel, refuses_other_element_types_and_shapes_before_queuing_anything) {
    auto const floats = row<float>({0, 1});
    auto const words = row<uint16_t>({0, 1});
    auto const bytes = row<uint8_t>({0, 1});
    auto const result = row<float>({7, 7});
    auto const byte_result = row<uint8_t>({7, 7});
    device::trace_host_calls(true);
    expect_refused<common::exception_cast_error_dynamic>([&] { runSelectKernel(words, floats, floats, result, 0); },
                                                         "Select kernel got invalid input data type!");
    // The cast of a null pointer is null again, so a missing input is reported like one of the
    // wrong type.
    expect_refused<common::exception_cast_error_dynamic>([&] { runSelectKernel(nullptr, floats, floats, result, 0); },
                                                         "Select kernel got invalid input data type!");
    expect_refused<common::exception_cast_error_dynamic>(
        [&] { runSelectKernel(floats, floats, floats, byte_result, 0); },
        "Select kernel got invalid result data type!");
    // The two operands are spoiled in turn, because one condition covers both casts.
    expect_refused<common::exception_cast_error_dynamic>([&] { runSelectKernel(floats, bytes, floats, result, 0); },
                                                         "Select kernel got invalid operand data type!");
    expect_refused<common::exception_cast_error_dynamic>([&] { runSelectKernel(floats, floats, bytes, result, 0); },
                                                         "Select kernel got invalid operand data type!");
    // Three columns against two, and not a single pixel, so it fits neither as an operand nor as
    // the result. It is made while tracing is on, so the empty log below also requires that making
    // it logs no call.
    auto const three = row<float>({1, 2, 3});
    expect_refused<common::exception_invalid_value>([&] { runSelectKernel(floats, three, floats, result, 0); },
                                                    "Userplugin operand has invalid dimension size.");
    expect_refused<common::exception_invalid_value>([&] { runSelectKernel(floats, floats, floats, three, 0); },
                                                    "Userplugin operand has invalid dimension size.");
    device::trace_host_calls(false);
    EXPECT_TRUE(device::traced_host_calls().empty());
    // The result was passed to most of the refused calls and must still hold its marker values.
    EXPECT_EQ(values_of<float>(*result), (std::vector<float>{7, 7}));
}

// A 3 × 3 input takes one block of 256 indices: indices 9 to 255 write nothing, not even past the result's end.
TEST(select_kernel, indices_past_the_last_pixel_write_nothing) {
    // The values alternate around the threshold of 0.5, so neighbouring pixels take different
    // operands and a shifted index would show.
    std::vector<float> const input = {0, 1, 0, 1, 0, 1, 0, 1, 0};
    float const a = 10, b = 20;
    std::vector<float> result(256, -1);
    // The zero extents keep the offset into a and b at 0, which is what allows pointers to single
    // floats here.
    SelectKernel<float, float> const kernel{input.data(), &a,        &b,        result.data(), {3, 3, 1},
                                            {0, 0, 0},    {0, 0, 0}, {3, 3, 1}, 0.5f};
    // The kernel is called directly for a full block of indices, without the launch; with one
    // channel the index is the pixel number, and from 9 on it must return early.
    for (std::size_t index = 0; index < 256; ++index) kernel(index);
    std::vector<float> expected = {10, 20, 10, 20, 10, 20, 10, 20, 10};
    // The filler stands for the untouched rest of the block, so the comparison covers the stray
    // indices too.
    expected.resize(256, -1);
    EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace vexlar::cuda::userplugin
