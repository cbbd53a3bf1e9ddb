/*
 * Runs compute_threshold, which copies an element that lies strictly on the passing side of the
 * threshold and writes the fill value otherwise. A table of cases covers ties, NaN and conversions
 * between element types; further tests cover work in place, empty frames and refusals that must
 * not touch the destination. The last tests compare the calls queued on one or two streams and
 * make single device calls fail.
 */
#include "vexlar/cuda/computation/threshold.hpp"

#include "typed_arrays.hpp"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;
using device::host_call;
using device::traced_call;

// A column of elements through the threshold.
struct threshold_case {
    std::string name;
    element source;
    element destination;
    // Given as double whatever the source type, so the operation has to bring it into the range of
    // that type.
    double threshold;
    double fill;
    // True passes values below the threshold, false passes values above it; an equal value takes
    // the fill both ways.
    bool lowpass;
    std::vector<double> values;
    std::vector<double> expected;
};

std::ostream& operator<<(std::ostream& out, threshold_case const& c) { return out << c.name; }

// 0.1f widened to double lies slightly above 0.1, so against a threshold of 0.1 it is not below
// and takes the fill.
double const nearest_to_tenth = static_cast<double>(0.1f);

// For integer sources the threshold is truncated and clamped first: 100.9 becomes 100, so 100
// itself takes the fill, and 4294967296 becomes 4294967295, so that largest value does too. NaN
// compares false in both directions and is filled. Passed values and the fill are converted to the
// destination type: 2.7 gives 2, -3.5 gives 0, 300 gives 255 in uint8, and a NaN fill gives 0 in
// uint16.
std::vector<threshold_case> const thresholds{
    {"uint8_threshold_truncates", u8, u8, 100.9, 7, true, {99, 100, 101}, {99, 7, 7}},
    {"equal_takes_the_fill_in_lowpass", f32, f32, 5, -1, true, {5, 4}, {-1, 4}},
    {"equal_takes_the_fill_in_highpass", f32, f32, 5, -1, false, {5, 6}, {-1, 6}},
    {"nan_takes_the_fill_in_lowpass", f32, f32, 5, -1, true, {double_nan}, {-1}},
    {"nan_takes_the_fill_in_highpass", f64, f64, 5, -1, false, {double_nan}, {-1}},
    {"infinity_passes_highpass", f32, f32, 1e30, 0, false, {double_inf}, {double_inf}},
    {"float_nearest_a_tenth_is_not_below_it", f32, f32, 0.1, 9, true, {nearest_to_tenth, 0.0}, {9, 0}},
    {"float_into_uint8", f32, u8, 1000, 9, true, {2.7, -3.5, 300.0}, {2, 0, 255}},
    {"float_into_uint16_saturates", f32, u16, 1e9, 9, true, {70000.0}, {65535}},
    {"float_into_uint32_saturates", f32, u32, 1e10, 9, true, {5e9}, {4294967295.0}},
    {"uint16_into_uint8_saturates", u16, u8, 1000, 9, true, {300}, {255}},
    {"uint32_into_float_rounds", u32, f32, 0, 9, false, {16777217}, {16777216}},
    {"negative_fill_gives_0_in_uint8", f32, u8, 0, -1, true, {1}, {0}},
    {"negative_fill_gives_0_in_uint32", f32, u32, 0, -1, true, {1}, {0}},
    {"nan_fill_gives_0", f32, u16, 0, double_nan, true, {1}, {0}},
    {"negative_threshold_passes_nothing_in_uint8", u8, u8, -1, 7, true, {0, 254, 255}, {7, 7, 7}},
    {"huge_threshold_passes_all_below_the_largest_uint32",
     u32,
     u32,
     4294967296.0,
     7,
     true,
     {0, 4294967294.0, 4294967295.0},
     {0, 4294967294.0, 7}},
    {"double_into_double_highpass", f64, f64, 2, 0, false, {1, 3}, {0, 3}},
};

class threshold : public ::testing::TestWithParam<threshold_case> {};

TEST_P(threshold, passes_or_fills_each_element) {
    threshold_case const& c = GetParam();
    auto const source = typed_array(c.source, c.values.size(), 1, 1, c.values);
    // No case expects 42, so an element that was skipped shows up.
    auto const destination =
        typed_array(c.destination, c.values.size(), 1, 1, std::vector<double>(c.values.size(), 42));
    compute_threshold(source, destination, c.threshold, c.fill, c.lowpass);
    expect_same_values(doubles_of(c.destination, *destination), c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, threshold, ::testing::ValuesIn(thresholds),
                         [](auto const& info) { return info.param.name; });

TEST(threshold_frames, one_array_is_replaced_in_place) {
    auto const frame = gpu_array<float>(2, 2, 1, {1, 5, 3, 7});
    // Source and destination are the same object, so each element must be read before it is
    // overwritten: 5 and 7 are not below 4 and become 0.
    compute_threshold(frame, frame, 4, 0, true);
    EXPECT_EQ(values_of<float>(*frame), (std::vector<float>{1, 0, 3, 0}));
}

TEST(threshold_frames, a_frame_without_elements_is_left_alone) {
    // Zero rows give no elements; the call must return without raising, even with different
    // element types.
    auto const source = gpu_array<float>(0, 3, 1, {});
    auto const destination = gpu_array<uint8_t>(0, 3, 1, {});
    compute_threshold(source, destination, 1, 0, true);
    EXPECT_EQ(destination->length(), 0u);
}

// A refused call between a source and a destination of the given shapes (rows × columns × channels).
struct refusal_case {
    std::string name;
    std::type_index kind;
    std::string text;
    element source = f32;
    element destination = f32;
    // Rows, columns and channels, in that order; the defaults form a valid pair.
    std::array<uint64_t, 3> source_shape = {2, 2, 1};
    std::array<uint64_t, 3> destination_shape = {2, 2, 1};
    bool destination_on_host = false;
};

std::ostream& operator<<(std::ostream& out, refusal_case const& c) { return out << c.name; }

std::type_index const cast_error = typeid(common::exception_cast_error_dynamic);
std::type_index const invalid = typeid(common::exception_invalid_argument);
std::string const channels_text =
    "Threshold operator cannot process data - Input and output must have exactly one channel!";
std::string const shape_text = "Threshold operator cannot process data - Input and output dimensions do not match!";

// Cases with two faults fix the order of the tests. A host destination is reported before its two
// channels are, and {2, 4, 2} against {4, 2, 1} reports the channels before the extents. {4, 2, 1}
// and {2, 4, 1} both hold 8 elements, so equal length is not enough.
std::vector<refusal_case> const refusals{
    {"int16_source", cast_error, "Invalid datatype encountered for source data in Threshold operator!", i16},
    {"int16_destination", cast_error, "Invalid datatype encountered for destination data in Threshold operator!", f32,
     i16},
    {"host_destination_before_its_shape",
     typeid(common::exception_implementation_error),
     "MemoryHostTyped has no cuda stream to get!",
     f32,
     f32,
     {2, 2, 1},
     {2, 2, 2},
     true},
    {"two_source_channels", invalid, channels_text, f32, f32, {2, 2, 2}},
    {"two_destination_channels", invalid, channels_text, f32, f32, {2, 2, 1}, {2, 2, 2}},
    {"channels_before_the_other_extents", invalid, channels_text, f32, f32, {2, 4, 2}, {4, 2, 1}},
    {"same_count_other_shape", invalid, shape_text, f32, u8, {4, 2, 1}, {2, 4, 1}},
};

class threshold_refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(threshold_refusal, leaves_the_destination_as_it_was) {
    refusal_case const& c = GetParam();
    auto const length = [](auto const& shape) { return shape[0] * shape[1] * shape[2]; };
    auto const source = typed_array(c.source, c.source_shape[0], c.source_shape[1], c.source_shape[2],
                                    std::vector<double>(length(c.source_shape), 1));
    auto const [rows, columns, channels] = c.destination_shape;
    auto const destination = nines(c.destination, c.destination_on_host, rows, columns, channels);
    // The source holds 1s, which pass a lowpass threshold of 5, so a call that was not refused
    // would replace the nines.
    expect_refused_as([&] { compute_threshold(source, destination, 5, 0, true); }, c.kind, c.text);
    expect_nines(c.destination, c.destination_on_host, *destination);
}

INSTANTIATE_TEST_SUITE_P(cases, threshold_refusal, ::testing::ValuesIn(refusals),
                         [](auto const& info) { return info.param.name; });

TEST(threshold_streams, one_stream_takes_no_event) {
    cudaStream_t const stream = new_stream();
    auto const source = gpu_column<float>({1, 3}, stream);
    auto const destination = gpu_column<float>({0, 0}, stream);
    on_device(*source);
    on_device(*destination);
    call_log const log;
    compute_threshold(source, destination, 2, -1, true);
    // Threshold and fill are single values and need no table on the device, so the launch is the
    // one call queued.
    EXPECT_EQ(log.calls(), (std::vector<traced_call>{{host_call::launch, stream}}));
    EXPECT_EQ(values_of<float>(*destination), (std::vector<float>{1, -1}));
}

TEST(threshold_streams, the_work_waits_for_the_source_and_the_source_for_the_work) {
    cudaStream_t const from = new_stream(), work = new_stream();
    ASSERT_NE(from, work);
    auto const source = gpu_column<float>({1, 3}, from);
    auto const destination = gpu_column<float>({0, 0}, work);
    on_device(*source);
    on_device(*destination);
    call_log const log;
    compute_threshold(source, destination, 2, -1, false);
    // The launch stands between an event that holds it back until the source stream is done and
    // one that holds the source stream back until the launch is done.
    EXPECT_EQ(log.calls(), waiting_both_ways(from, work, {host_call::launch}));
    // Highpass against 2: 1 takes the fill and 3 passes.
    EXPECT_EQ(values_of<float>(*destination), (std::vector<float>{-1, 3}));
}

class threshold_failing_call : public ::testing::TestWithParam<host_call> {};

TEST_P(threshold_failing_call, raises_a_cuda_error_and_writes_nothing) {
    // The streams must differ, or the event calls would not be made and their failures not met.
    auto const source = gpu_column<float>({1, 3}, new_stream());
    auto const destination = gpu_column<float>({9, 9}, new_stream());
    on_device(*source);
    on_device(*destination);
    // Set after the arrays are on the device, so that the failure falls on a call of the operation
    // itself.
    device::fail_next_host_call(GetParam(), device::error_launch_failure);
    expect_refused<common::exception_cuda_general_failure>([&] { compute_threshold(source, destination, 2, -1, true); },
                                                           "CUDA API call error");
    EXPECT_EQ(values_of<float>(*destination), (std::vector<float>{9, 9}));
}

// malloc_async and memcpy are left out because this operation makes neither call; a failure set
// for them would not be raised.
INSTANTIATE_TEST_SUITE_P(each_call, threshold_failing_call,
                         ::testing::Values(host_call::event_record, host_call::stream_wait_event, host_call::launch));

}  // namespace
}  // namespace vexlar::cuda::computation
