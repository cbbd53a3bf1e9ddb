// The fast RGB picture on the device layer's host back end, with arrays in CUDA-optimised memory.
#include "vexlar/cuda/userplugin/fast_rgb.hpp"

#include "../src/kernels/scale_factor.h"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/device/device.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/refusal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vexlar::cuda::userplugin {
namespace {

using hspex_test::array_of;
using hspex_test::optimised_memory;
using hspex_test::values_of;

// Bands 440 … 660 nm in steps of 10: red 600–650 is bands 16 … 21, green 520–560 bands 8 … 12, blue
// 440–480 bands 0 … 4.
constexpr unsigned int band_count = 23;
// Each pair is the first and last band of one colour, both inclusive. The pairs stand in the order
// of the output channels, because the kernel reads colour c from entries 2c and 2c + 1.
std::vector<unsigned int> const usual_bands{16, 21, 8, 12, 0, 4};

// Six entries in three rows of one channel make two columns: one row per colour, holding its first
// and last band.
std::shared_ptr<vexlar::data::GenericData<unsigned int>> table_of(std::vector<unsigned int> const& bands) {
    return array_of<unsigned int>(bands, 3, 1, optimised_memory);
}

// One pixel: 10000 in the red range, 4000 in the green one, 0 elsewhere.
std::vector<float> coloured_pixel() {
    // The filled ranges are exactly the red and green ranges of usual_bands, so the band means are
    // 10000, 4000 and 0 without any mixing at the edges.
    std::vector<float> pixel(band_count, 0.0f);
    for (unsigned int k = 16; k <= 21; ++k) pixel[k] = 10000;
    for (unsigned int k = 8; k <= 12; ++k) pixel[k] = 4000;
    return pixel;
}

// The cube lists all bands of a pixel before the next pixel, and the number of columns follows
// from its length: 46 values in one row are two pixels.
std::vector<uint8_t> picture_of(std::vector<float> const& cube, uint64_t rows, std::vector<unsigned int> const& bands,
                                float normalization) {
    auto const input = array_of<float>(cube, rows, band_count, optimised_memory);
    auto const output =
        vexlar::data::GenericData<uint8_t>::create(rows, input->getColumns(), 3, {optimised_memory, true, {}, true});
    runFastRGBKernel(input, output, table_of(bands), normalization);
    return values_of<uint8_t>(*output);
}

TEST(fast_rgb_kernel, each_colour_is_its_band_mean_scaled_to_bytes) {
    struct picture_case {
        char const* name;
        std::vector<float> cube;
        std::vector<unsigned int> bands;
        float normalization;
        std::vector<uint8_t> expected;
    };
    // At the fixed scale of 0.0255, means of 10000 and 4000 give 255 and 102. A uniform 3000
    // normalised by 1 gives 3000 × 128 / 3000 = 128; normalised by 2 it would reach 256 and is
    // expected at the byte limit of 255. Band 23 is one past the last of 23 bands, so red is 0 in
    // the fifth case, as is blue with its first band above its last.
    picture_case const cases[] = {
        {"fixed scale", coloured_pixel(), usual_bands, -1.0f, {255, 102, 0}},
        {"normalised uniform picture", std::vector<float>(band_count, 3000), usual_bands, 1.0f, {128, 128, 128}},
        {"normalised to twice the mean", std::vector<float>(band_count, 3000), usual_bands, 2.0f, {255, 255, 255}},
        {"mean of 0 gives black", std::vector<float>(band_count, 0), usual_bands, 1.0f, {0, 0, 0}},
        {"range beyond the bands, and first above last", coloured_pixel(), {16, 23, 8, 12, 5, 4}, -1.0f, {0, 102, 0}},
        {"a single band unchanged before scaling", coloured_pixel(), {16, 16, 0, 0, 8, 8}, -1.0f, {255, 0, 102}},
    };
    for (auto const& each : cases)
        EXPECT_EQ(picture_of(each.cube, 1, each.bands, each.normalization), each.expected) << each.name;
    // Each pixel reads its own bands: two pixels in one row.
    std::vector<float> two = coloured_pixel();
    std::vector<float> const dark(band_count, 0.0f);
    // The dark pixel goes in front, so a kernel that read the first pixel everywhere would return
    // six zeros.
    two.insert(two.begin(), dark.begin(), dark.end());
    EXPECT_EQ(picture_of(two, 1, usual_bands, -1.0f), (std::vector<uint8_t>{0, 0, 0, 255, 102, 0}));
}

using hspex_test::expect_refused;

// Each call has one wrong operand and is otherwise valid, so the expected message can only come
// from the check it names.
TEST(fast_rgb_kernel, refuses_other_element_types_and_sizes_before_queuing_anything) {
    auto const floats = array_of<float>(coloured_pixel(), 1, band_count, optimised_memory);
    auto const words = array_of<uint16_t>(std::vector<uint16_t>(band_count), 1, band_count, optimised_memory);
    auto const picture = array_of<uint8_t>({7, 7, 7}, 1, 3, optimised_memory);
    // Six values in three channels make two columns, while the input has one.
    auto const wide = array_of<uint8_t>({7, 7, 7, 7, 7, 7}, 1, 3, optimised_memory);
    auto const floats_out = array_of<float>({7, 7, 7}, 1, 3, optimised_memory);
    auto const table = table_of(usual_bands);
    // Tracing covers just the refused calls, so an empty log shows that none of them reached the
    // device.
    device::trace_host_calls(true);
    expect_refused<common::exception_cast_error_dynamic>([&] { runFastRGBKernel(words, picture, table, -1); },
                                                         "Userplugin FastRGB only supports 32 bit float input data!");
    expect_refused<common::exception_cast_error_dynamic>([&] { runFastRGBKernel(floats, floats_out, table, -1); },
                                                         "Unsupported result data type in FastRGB userplugin!");
    expect_refused<common::exception_invalid_value>([&] { runFastRGBKernel(floats, wide, table, -1); },
                                                    "Userplugin operand has invalid dimension size.");
    device::trace_host_calls(false);
    EXPECT_TRUE(device::traced_host_calls().empty());
    // The 7s are a marker: a refused call must leave the output as it was.
    EXPECT_EQ(values_of<uint8_t>(*picture), (std::vector<uint8_t>{7, 7, 7}));
}

TEST(fast_rgb_kernel, a_failing_device_call_raises_and_gives_the_block_back) {
    using device::host_call;
    auto const input = array_of<float>(coloured_pixel(), 1, band_count, optimised_memory);
    auto const output = array_of<uint8_t>({7, 7, 7}, 1, 3, optimised_memory);
    auto const table = table_of(usual_bands);
    // Asking for both device pointers now gets any first-use work on the arrays done before a
    // failure is armed, so that the counts below apply to the picture's own calls.
    input->getMemory()->get_const_device();
    table->getMemory()->get_const_device();
    // The band kernel, the scale kernel, the multiplication and the conversion are the four launches; the mean
    // is the reduction.
    struct failing_case {
        host_call call;
        // Number of calls of this kind that still succeed before the failing one: launch with 2
        // lets the band and scale kernels through and fails the multiplication.
        unsigned int after;
        float normalization;
    };
    // Only the reduction case uses a normalization above 0, since the fixed scale needs no mean.
    // The last case demands that a failed release is reported as well, not swallowed.
    failing_case const cases[] = {{host_call::malloc_async, 0, -1}, {host_call::launch, 0, -1},
                                  {host_call::launch, 1, -1},       {host_call::launch, 2, -1},
                                  {host_call::launch, 3, -1},       {host_call::reduce, 0, 1},
                                  {host_call::free_async, 0, -1}};
    for (auto const& each : cases) {
        device::trace_host_calls(true);
        // The same error code is injected for every kind of call, so the expected exception and
        // message are the same in all cases.
        device::fail_next_host_call(each.call, device::error_launch_failure, each.after);
        expect_refused<common::exception_cuda_general_failure>(
            [&] { runFastRGBKernel(input, output, table, each.normalization); }, "CUDA API call error");
        device::trace_host_calls(false);
        auto const calls = device::traced_host_calls();
        auto const count = [&](host_call kind) { return std::ranges::count(calls, kind, &device::traced_call::call); };
        // A failed call is not logged: a failed release leaves one allocation without its logged release.
        auto const unreleased = each.call == host_call::free_async ? 1 : 0;
        // A failed allocation leaves no block to give back, so the balance is checked for the
        // other calls only. A failed launch must log as many releases as allocations, even though
        // the exception leaves the function early.
        if (each.call != host_call::malloc_async) {
            EXPECT_EQ(count(host_call::malloc_async), count(host_call::free_async) + unreleased)
                << static_cast<int>(each.call) << " " << each.after;
        }
    }
}

// The scale cell: the mean in as a double, the scale out as a float.
TEST(fast_rgb_kernel, scale_factor_divides_by_the_denominator_or_the_mean_in_the_cell) {
    // The kernel reads the cell as a double and writes it as a float, so the bytes need the
    // alignment of the larger type.
    alignas(double) unsigned char cell[sizeof(double)] = {};
    auto const scale = [&] {
        float value = 0;
        std::memcpy(&value, cell, sizeof value);
        return value;
    };
    // The denominator is above 0, so the zeros in the cell are not used as a mean: 255 / 10000 =
    // 0.0255.
    ScaleScaleFactor{cell, 255.0, 10000.0}(0);
    EXPECT_EQ(scale(), 0.0255f);
    for (double const mean : {3000.0, 0.0}) {
        // The mean is stored anew in each round, because the previous call left a float in the
        // first four bytes.
        std::memcpy(cell, &mean, sizeof mean);
        // The numerator is 192, so a mean of 3000 gives 0.064. For a mean of 0 the default of
        // black_for_zero_mean gives 0 instead of infinity.
        ScaleScaleFactor{cell, 128.0 * 1.5, -1.0}(0);
        EXPECT_EQ(scale(), mean == 0 ? 0.0f : static_cast<float>(192.0 / mean));
    }
}

}  // namespace
}  // namespace vexlar::cuda::userplugin
