/*
 * Checks how RGBDisplay evaluates three child expressions and merges them into one frame of three
 * bytes per pixel. The same input values and expected bytes serve the CPU and the GPU path, so
 * both have to agree exactly. Tests that switch off the device or change the pool size run in a
 * process of their own, because such a choice would outlast the test; the other evaluations run
 * where plug-ins use CUDA. The remaining checks cover the fallback's log line, the element order,
 * invalidation and evaluation from a worker of the plug-in pool.
 */
#include "vexlar/userplugin/display_rgb.hpp"

#include "special_floats.hpp"

#include "display_fixture.hpp"

#include "vexlar/common/thread_pool.hpp"
#include "vexlar/userplugin/computation_target.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using test::float_inf;
using test::float_nan;

using namespace test;

using rgb = built_display<RGBDisplay>;

// With the same expression in all three channels, a pixel's three bytes must be equal, which is
// what three_times relies on.
char const* const every_channel_the_cube =
    "<configuration><rgb><R><cube/></R><G><cube/></G><B><cube/></B></rgb></configuration>";

// The two lists belong together by index: 0.99 truncates to 0 and 254.7 to 254, 300 and infinity
// clamp to 255, and negative values, minus infinity and NaN give 0.
std::vector<float> const channel_values{-3.5f, 0.99f, 254.7f, 255, 300, float_inf, -float_inf, float_nan};
std::vector<uint8_t> const channel_bytes{0, 0, 254, 255, 255, 255, 0, 0};

// Every byte of each pixel: the three channels all take the cube.
std::vector<uint8_t> three_times(std::vector<uint8_t> const& bytes) {
    std::vector<uint8_t> tripled;
    for (uint8_t const byte : bytes) tripled.insert(tripled.end(), 3, byte);
    return tripled;
}

void expect_the_cpu_bytes() {
    // This has to come before the display is built and evaluated, so that the CPU path is taken
    // from the start.
    without_device();
    rgb built(every_channel_the_cube, "rgb");
    auto const cube = cube_of(channel_values, 2);
    EXPECT_EQ(bytes_of(built.display->evaluate(&cube, true)), three_times(channel_bytes));
}

TEST(rgb_display, clamps_and_truncates_each_channel_on_the_cpu_without_a_device) {
    HSPEX_IN_FRESH_PROCESS(expect_the_cpu_bytes());
}

// The test program runs on the device layer's host back end: plug-ins compute with CUDA.
TEST(rgb_display, with_cuda_merges_on_the_gpu_into_the_same_bytes) {
    ASSERT_TRUE(userpluginsUseCUDA());
    hspex_test::scoped_capture capture;
    rgb built(every_channel_the_cube, "rgb");
    // The cube must lie in memory with a device side; the next test shows that host memory leads
    // to the CPU fallback.
    auto const cube = cube_of(channel_values, 2, 1, hspex_test::optimised_memory);
    auto const frame = built.display->evaluate(&cube, true);
    EXPECT_EQ(frame->get_array()->getMemoryType(), hspex_test::optimised_memory);
    EXPECT_EQ(bytes_of(frame), three_times(channel_bytes));
    // A fallback would yield the same bytes, so the empty log is what shows that the GPU did the
    // merge.
    EXPECT_TRUE(capture.entries().empty());
}

TEST(rgb_display, with_cuda_merges_on_the_cpu_what_the_gpu_refuses) {
    ASSERT_TRUE(userpluginsUseCUDA());
    using hspex_test::capturing_sink;
    rgb built(every_channel_the_cube, "rgb");
    // The operator is named by its text form, hence the line breaks and the indentation inside the
    // message.
    std::string const refused =
        "Userplugin Operator '{R => input cube,\n     G => input cube,\n     B => input cube}' ";
    struct fallback_case {
        data::Cube cube;
        capturing_sink::entry logged;
    };
    fallback_case const cases[] = {
        // Two channels per pixel: the CPU takes the first elements in storage order.
        {cube_of({1, 2, 3, 4}, 1, 2, hspex_test::optimised_memory),
         {common::level::warning, refused + "failed to run on GPU, using CPU fallback!", "hspex_libs"}},
        // Host memory has no device side.
        {cube_of({1, 2}, 1),
         {common::level::info, refused + "not implemented on GPU, using CPU fallback!", "hspex_libs"}},
    };
    for (auto const& c : cases) {
        hspex_test::scoped_capture capture;
        // Both cubes have two pixels, so the frame needs two elements per channel. From {1, 2, 3,
        // 4} these are 1 and 2; the values 3 and 4 do not show.
        EXPECT_EQ(bytes_of(built.display->evaluate(&c.cube, true)), (std::vector<uint8_t>{1, 1, 1, 2, 2, 2}));
        EXPECT_EQ(capture.entries(), std::vector<capturing_sink::entry>{c.logged});
    }
}

TEST(rgb_display, puts_channel_c_of_pixel_i_at_element_3i_plus_c) {
    auto const red = hspex_test::array_of<float>({1, 2});
    auto const green = hspex_test::array_of<float>({3, 4});
    auto const blue = hspex_test::array_of<float>({5, 6, 7});  // longer than needed: the rest is not read
    auto const frame = hspex_test::array_of<uint8_t>(std::vector<uint8_t>(6, 9), 1, 3);
    merge_channels_on_cpu({red.get(), green.get(), blue.get()}, *frame);
    EXPECT_EQ(hspex_test::values_of<uint8_t>(*frame), (std::vector<uint8_t>{1, 3, 5, 2, 4, 6}));
    // One element for two pixels: a channel may be longer than the frame needs, but not shorter.
    auto const short_blue = hspex_test::array_of<float>({5});
    expect_refused<common::exception_invalid_value>(
        [&] {
            merge_channels_on_cpu({red.get(), green.get(), short_blue.get()}, *frame);
        },
        "Userplugin operand has invalid dimension size.");
    // The lengths are checked before anything is written, so the frame keeps the bytes of the
    // earlier merge.
    EXPECT_EQ(hspex_test::values_of<uint8_t>(*frame), (std::vector<uint8_t>{1, 3, 5, 2, 4, 6}));
}

TEST(rgb_display, shows_its_three_channels_on_three_lines) {
    rgb built("<configuration><rgb><R><value>1</value></R><G><value>2</value></G><B><Eu/></B></rgb></configuration>",
              "rgb");
    EXPECT_EQ(built.display->to_string(), "{R => 1.000000,\n     G => 2.000000,\n     B => Eu}");
}

TEST(rgb_display, passes_the_invalidation_on_to_every_channel) {
    rgb built("<configuration><rgb><R><rangemax/></R><G><rangemax/></G><B><rangemax/></B></rgb></configuration>",
              "rgb");
    auto cube = cube_of({0}, 1);
    // rangemax follows the bit depth: 7 bits give 2^7 - 1 = 127 and 6 bits give 63.
    cube.bit_depth = 7;
    EXPECT_EQ(bytes_of(built.display->evaluate(&cube, true)), (std::vector<uint8_t>{127, 127, 127}));
    cube.bit_depth = 6;
    // The cube has changed, but without an invalidation the channels return their buffered
    // results.
    EXPECT_EQ(bytes_of(built.display->evaluate(&cube, false)), (std::vector<uint8_t>{127, 127, 127}));
    // All three bytes must drop to 63; a channel that missed the call would still show 127.
    built.display->invalidateBuffers();
    EXPECT_EQ(bytes_of(built.display->evaluate(&cube, false)), (std::vector<uint8_t>{63, 63, 63}));
}

// Runs `evaluation` as a task on the plug-in pool and gives what it returned or threw, failing the process
// when it does not end in time (a wait for the pool from its only worker would never end).
std::future<std::vector<uint8_t>> on_the_pool(std::function<std::vector<uint8_t>()> evaluation) {
    // A std::promise can only be moved, so the shared pointer is what makes the lambda copyable.
    // It also keeps the promise alive until the task is done with it.
    auto promise = std::make_shared<std::promise<std::vector<uint8_t>>>();
    auto result = promise->get_future();
    common::runSingleOnThreadPool(
        [promise, evaluation] {
            // An exception must not leave the task; stored in the promise, it is thrown again by
            // get() in the test's own thread.
            try {
                promise->set_value(evaluation());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        },
        getUserpluginThreadPool(), false);
    // Waiting here also protects the callers, whose lambdas capture local variables by reference:
    // the function does not return before the task has finished with them.
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the evaluation on the pool did not end";
        // Leaves without running destructors, since an orderly exit could itself wait for the
        // stuck worker.
        std::_Exit(1);
    }
    return result;
}

void expect_evaluations_on_a_one_thread_pool() {
    without_device();
    // With a single worker, an evaluation that queues its channels on this pool and waits for them
    // would block the one thread able to run them.
    common::settings_file::instance("").force_property("viewer_thread_count", "1");
    rgb built(every_channel_the_cube, "rgb");
    auto const cube = cube_of(channel_values, 2);
    EXPECT_EQ(on_the_pool([&] { return bytes_of(built.display->evaluate(&cube, true)); }).get(),
              three_times(channel_bytes));
    // A channel that throws (the cube node takes float cubes only): the error reaches the caller, and the
    // worker goes on with the next task.
    data::Cube const integers(std::make_shared<std::vector<uint32_t>>(1, 500), hspex_test::array_of<uint16_t>({1, 2}));
    // The pool function hands back a future even for a failed evaluation; the error appears only
    // at get().
    auto failed = on_the_pool([&] { return bytes_of(built.display->evaluate(&integers, true)); });
    expect_refused<common::exception_cast_error>([&] { failed.get(); }, "Unsupported data type for user-plugin!");
    EXPECT_EQ(on_the_pool([&] { return bytes_of(built.display->evaluate(&cube, true)); }).get(),
              three_times(channel_bytes));
    // A constant channel has one value for every pixel.
    rgb constant("<configuration><rgb><R><cube/></R><G><value>1</value></G><B><cube/></B></rgb></configuration>",
                 "rgb");
    // The cube channels have eight values and the constant one has a single value, so the merge on
    // the CPU refuses the short operand.
    auto refused = on_the_pool([&] { return bytes_of(constant.display->evaluate(&cube, true)); });
    expect_refused<common::exception_invalid_value>([&] { refused.get(); },
                                                    "Userplugin operand has invalid dimension size.");
}

TEST(rgb_display, evaluates_on_a_one_thread_plugin_pool_from_its_own_worker) {
    HSPEX_IN_FRESH_PROCESS(expect_evaluations_on_a_one_thread_pool());
}

}  // namespace
}  // namespace vexlar::userplugin
