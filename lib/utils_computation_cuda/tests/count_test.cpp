/*
 * Checks apply_count, which writes into a one-element destination how many source elements lie
 * close to a target. The value tables run through counted, which builds both arrays, makes the
 * call and reads the result back as a double, so that one table serves all pairs of element types.
 * The remaining tests record the device calls, to show that a refusal queues nothing, that two
 * streams are ordered around the work, and that a failing device call leaves the destination as it
 * was.
 */
#include "vexlar/cuda/computation/count.hpp"

#include "typed_arrays.hpp"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;
using device::host_call;
using device::traced_call;

// The destination starts at 9, a number no table here expects, so a call that returns without
// writing fails the comparison instead of passing by chance.
double counted(element source_type, std::vector<double> const& values, float target, element type) {
    auto const source = typed_array(source_type, 1, values.size(), 1, values);
    auto const destination = typed_array(type, 1, 1, 1, {9});
    apply_count(source, destination, target);
    return doubles_of(type, *destination).at(0);
}

// Values and result are doubles whatever the element types; typed_array and doubles_of convert on
// the way in and out.
struct count_case {
    std::string name;
    element source;
    std::vector<double> values;
    float target;
    double expected;
};

// The limit of 1e-5 is inclusive, as 1e-5 itself matches a target of 0. As floats, 1.0000099 is
// about 9.89e-6 above 1 and counts, while 1.00001 becomes about 1.00136e-5 above 1 and does not.
// Elements are compared as floats: 16777217 turns into 16777216 and matches, and 1e300 turns into
// infinity. An infinite target does not match even an equal infinity; the difference of the two is
// NaN, which is within no tolerance.
std::vector<count_case> const count_cases = {
    {"uint8_near_target_counts", u8, {3, 4, 3, 2}, 3.000001f, 2},
    {"uint8_half_way_counts_nothing", u8, {3, 4, 3, 2}, 3.5f, 0},
    {"float_within_tolerance", f32, {1.0000099, 1.00001, 1}, 1.0f, 2},
    {"float_tolerance_of_zero", f32, {1e-5, -1e-5, 2e-5}, 0.0f, 2},
    {"uint32_rounds_to_float", u32, {16777217, 16777218, 5}, 16777216.0f, 1},
    {"double_rounds_to_float", f64, {0.1, 0.2}, 0.1f, 1},
    {"nan_target_counts_nothing", f32, {double_nan, 1}, float_nan, 0},
    {"infinite_target_counts_nothing", f32, {double_inf, 1}, float_inf, 0},
    {"negative_infinite_target_counts_nothing", f64, {-double_inf, 1}, -float_inf, 0},
    {"nan_elements_never_count", f64, {double_nan, double_nan, 1}, 1.0f, 1},
    {"infinite_elements_never_count", f32, {double_inf, -double_inf, 3}, 3.0f, 1},
    {"double_beyond_float_never_counts", f64, {1e300, 1e38}, 1e38f, 1},
    {"no_elements", f32, {}, 0.0f, 0},
};

class count_value : public ::testing::TestWithParam<std::tuple<count_case, element>> {};

// No expected count is above 2, so it fits every destination type and neither saturation nor
// rounding can play a part here.
TEST_P(count_value, counts_what_lies_within_the_tolerance) {
    auto const& [c, destination] = GetParam();
    EXPECT_EQ(counted(c.source, c.values, c.target, destination), c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, count_value,
                         ::testing::Combine(::testing::ValuesIn(count_cases), ::testing::ValuesIn(all_types)),
                         [](auto const& info) {
                             // Each case runs once per destination, so the destination has to be
                             // in the name to keep the names unique, as gtest requires.
                             return std::get<0>(info.param).name + "_to_" + name_of(std::get<1>(info.param));
                         });

TEST(count_pairs, every_pair_counts_alike) {
    for (element const source : all_types)
        for (element const destination : all_types)
            EXPECT_EQ(counted(source, {1, 2, 1, 1}, 1.0f, destination), 3)
                << name_of(source) << " to " << name_of(destination);
}

// Many matches in uint8 sources, made without a vector of doubles.
struct large_case {
    std::string name;
    // The source is one element longer than this, the extra one being the element that must not
    // match.
    uint64_t matches;
    element destination;
    double expected;
};

class count_large : public ::testing::TestWithParam<large_case> {};

TEST_P(count_large, saturates_or_rounds_as_the_destination_stores) {
    large_case const& c = GetParam();
    auto const source = gpu_column<uint8_t>(std::vector<uint8_t>(c.matches + 1, 7));
    // Turns one 7 into an 8, so that a result equal to the source length is wrong: for 20000001
    // matches the length is 20000002.
    static_cast<uint8_t*>(source->getMemory()->get_mutable())[1] = 8;
    auto const destination = typed_array(c.destination, 1, 1, 1, {9});
    apply_count(source, destination, 7.0f);
    EXPECT_EQ(doubles_of(c.destination, *destination).at(0), c.expected);
}

// Integer destinations stop at their maximum, so 300 becomes 255. A float cannot hold 16777217 and
// stores 16777216, but it holds 20000000 exactly. That case also rules out counting by adding 1 to
// a float, which would stick at 16777216.
INSTANTIATE_TEST_SUITE_P(cases, count_large,
                         ::testing::Values(large_case{"300_into_uint8", 300, u8, 255},
                                           large_case{"70000_into_uint16", 70000, u16, 65535},
                                           large_case{"16777217_into_float", 16777217, f32, 16777216},
                                           large_case{"20000000_into_float", 20000000, f32, 20000000},
                                           large_case{"20000001_into_uint32", 20000001, u32, 20000001}),
                         [](auto const& info) { return info.param.name; });

// The defaults describe an acceptable call, float into a single float, so that a row names only
// what makes it refused.
struct count_refusal_case {
    std::string name;
    std::type_index kind;
    std::string text;
    element source = f32;
    element destination = f32;
    uint64_t rows = 1, columns = 1, channels = 1;
};

std::string const count_shape_text = "Count operator cannot process data - Output has more than one element!";

// A destination without elements gets the same message as one with too many. When both types are
// int16 the source is the one reported, so its type is checked first.
std::vector<count_refusal_case> const count_refusals = {
    {"two_channels", invalid_argument, count_shape_text, f32, f32, 1, 1, 2},
    {"two_columns", invalid_argument, count_shape_text, f32, u8, 1, 2, 1},
    {"two_rows", invalid_argument, count_shape_text, u16, f32, 2, 1, 1},
    {"empty", invalid_argument, count_shape_text, f32, f64, 0, 1, 1},
    {"int16_source", cast_error, "Invalid datatype encountered for source data in Count operator!", element::i16},
    {"int16_source_and_destination", cast_error, "Invalid datatype encountered for source data in Count operator!",
     element::i16, element::i16},
    {"int16_destination", cast_error, "Invalid datatype encountered for destination data in Count operator!", f32,
     element::i16},
};

class count_refusal : public ::testing::TestWithParam<count_refusal_case> {};

TEST_P(count_refusal, queues_nothing_and_leaves_the_destination_as_it_was) {
    count_refusal_case const& c = GetParam();
    auto const source = typed_array(c.source, 1, 3, 1, {1, 2, 1});
    std::vector<double> const before(c.rows * c.columns * c.channels, 9);
    auto const destination = typed_array(c.destination, c.rows, c.columns, c.channels, before);
    call_log const log;
    expect_refused_as([&] { apply_count(source, destination, 1.0f); }, c.kind, c.text);
    EXPECT_EQ(log.calls(), std::vector<traced_call>{});
    // An int16 destination is not read back; its rows rest on the exception and the empty log.
    if (c.destination != element::i16) expect_same_values(doubles_of(c.destination, *destination), before);
}

INSTANTIATE_TEST_SUITE_P(cases, count_refusal, ::testing::ValuesIn(count_refusals),
                         [](auto const& info) { return info.param.name; });

// Work on a single stream already runs in the order it was queued, so an event would only add
// cost.
TEST(count_streams, one_stream_takes_no_event) {
    cudaStream_t const stream = new_stream();
    auto const source = gpu_column<float>({1, 3, 1}, stream);
    auto const destination = gpu_column<uint32_t>({0}, stream);
    // Both arrays go to the device before the log starts, which keeps their transfers out of the
    // expected calls.
    on_device(*source);
    on_device(*destination);
    call_log const log;
    apply_count(source, destination, 1.0f);
    EXPECT_EQ(log.calls(), (std::vector<traced_call>{{host_call::malloc_async, stream},
                                                     {host_call::reduce, stream},
                                                     {host_call::launch, stream},
                                                     {host_call::free_async, stream}}));
    EXPECT_EQ(values_of<uint32_t>(*destination), std::vector<uint32_t>{2});
}

TEST(count_streams, the_work_waits_for_the_source_and_the_source_for_the_work) {
    cudaStream_t const from = new_stream(), work = new_stream();
    // Equal handles would turn this into the single-stream case, where no event is expected.
    ASSERT_NE(from, work);
    auto const source = gpu_column<float>({1, 3, 1}, from);
    auto const destination = gpu_column<uint32_t>({0}, work);
    on_device(*source);
    on_device(*destination);
    call_log const log;
    apply_count(source, destination, 1.0f);
    // The work runs on the destination's stream. It must wait for pending writes to the source,
    // and the source's stream must then wait for it, or a later write or free queued there could
    // overtake the reduction that still reads the source.
    EXPECT_EQ(log.calls(),
              waiting_both_ways(
                  from, work, {host_call::malloc_async, host_call::reduce, host_call::launch, host_call::free_async}));
    EXPECT_EQ(values_of<uint32_t>(*destination), std::vector<uint32_t>{2});
}

// Each device call made to fail raises, gives back what was taken and writes nothing (not a count of 0).
class count_failing_call : public ::testing::TestWithParam<host_call> {};

TEST_P(count_failing_call, raises_a_cuda_error) {
    // Two separate streams are needed here, because on a shared one event_record and
    // stream_wait_event are not called and could not be made to fail.
    auto const source = gpu_column<float>({1, 3, 1}, new_stream());
    auto const destination = gpu_column<uint32_t>({9}, new_stream());
    on_device(*source);
    on_device(*destination);
    expect_failing_call_raises(GetParam(), [&] { apply_count(source, destination, 1.0f); });
    EXPECT_EQ(values_of<uint32_t>(*destination), std::vector<uint32_t>{9});
}

INSTANTIATE_TEST_SUITE_P(each_call, count_failing_call,
                         ::testing::Values(host_call::event_record, host_call::stream_wait_event,
                                           host_call::malloc_async, host_call::reduce, host_call::launch));

}  // namespace
}  // namespace vexlar::cuda::computation
