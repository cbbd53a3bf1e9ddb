/*
 * Checks compute_accumulate, which reduces a source array to a single element by sum, average or
 * median. Each test builds a source and a one-element destination, runs the call and reads the
 * destination back, mostly as a double compared bit for bit. Tables of small cases cover the
 * element types and the conversion into the destination, and larger sources are held to totals
 * that can be computed exactly. The remaining tests record the device calls, to pin down the order
 * of work and events between streams, and provoke refusals and failing calls. In those, arrays are
 * put on the device before recording starts, so that the log holds the calls of the accumulation
 * alone.
 */
#include "vexlar/cuda/computation/accumulate.hpp"

#include "typed_arrays.hpp"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;
using device::host_call;
using device::traced_call;

constexpr auto sum = AccumulateType::sum, median = AccumulateType::median, average = AccumulateType::average;

// The one value a destination of `type` holds after the call.
double accumulated(element source_type, std::vector<double> const& values, element type, AccumulateType method,
                   std::optional<cudaStream_t> stream = {}) {
    // The values form one column; their order matters only for the median of zeros that compare
    // equal.
    auto const source = typed_array(source_type, values.size(), 1, 1, values, stream);
    // No expected result in the tables that use this helper is 9, so a call that writes nothing is
    // noticed.
    auto const destination = typed_array(type, 1, 1, 1, {9}, stream);
    compute_accumulate(source, destination, method);
    return doubles_of(type, *destination).at(0);
}

// Same bits (so -0.0 differs from +0.0), any NaN equal to NaN.
void expect_bits(double found, double expected, std::string const& what) {
    // NaNs may differ in sign and payload, so comparing their bits would reject correct results.
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(found)) << what << ": " << found;
    else
        EXPECT_EQ(std::bit_cast<uint64_t>(found), std::bit_cast<uint64_t>(expected))
            << what << ": " << found << " instead of " << expected;
}

// What a destination of `type` keeps of a small non-negative result: floating types all of it, integers its
// truncation.
double kept(element type, double value) { return type == f32 || type == f64 ? value : std::trunc(value); }

// Values every pair of element types holds exactly.
struct pair_case {
    // Also shown as the failure message, since one test runs through all these cases.
    std::string name;
    std::vector<double> values;
    AccumulateType method;
    // The exact result, before the destination's type cuts it: 2.5 is expected as 2 in an integer
    // destination, through kept().
    double expected;
};

// The medians are given unsorted, so taking the middle of the input as it stands would fail: 4, 1,
// 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5, where the unsorted middle pair would give
// 2.
std::vector<pair_case> const pair_cases = {
    {"sum_of_1_2_3", {1, 2, 3}, sum, 6},       {"average_of_1_2_3", {1, 2, 3}, average, 2},
    {"median_of_1_2_3", {3, 1, 2}, median, 2}, {"median_of_4_1_3_2", {4, 1, 3, 2}, median, 2.5},
    {"average_of_1_2", {1, 2}, average, 1.5},  {"sum_of_one", {7}, sum, 7},
    {"average_of_one", {7}, average, 7},       {"median_of_one", {7}, median, 7},
    {"median_of_1_2_9", {9, 2, 1}, median, 2},
};

class accumulate_pair : public ::testing::TestWithParam<std::tuple<element, element>> {};

TEST_P(accumulate_pair, gives_each_small_result) {
    auto const [source, destination] = GetParam();
    for (pair_case const& c : pair_cases)
        expect_bits(accumulated(source, c.values, destination, c.method), kept(destination, c.expected), c.name);
}

INSTANTIATE_TEST_SUITE_P(all, accumulate_pair,
                         ::testing::Combine(::testing::ValuesIn(all_types), ::testing::ValuesIn(all_types)),
                         [](auto const& info) {
                             // The suite needs unique test names, and the ordered pair of types
                             // provides them.
                             return name_of(std::get<0>(info.param)) + "_to_" + name_of(std::get<1>(info.param));
                         });

struct value_case {
    std::string name;
    element source;
    std::vector<double> values;
    AccumulateType method;
    element destination;
    // Unlike in pair_case, this is what the destination itself holds, after saturation, truncation
    // or rounding to its type.
    double expected;
};

// Cases whose result depends on rounding, saturation, NaN or emptiness. NaN becomes 0 in integer
// destinations, and negative sums become 0 in unsigned ones. Sorting follows the sign of a NaN:
// negative NaN, -infinity, 5, +infinity, positive NaN has 5 in the middle. Zeros of either sign
// count as equal and keep their source order, so +0.0, -0.0, 1 has the median -0.0.
std::vector<value_case> value_cases() {
    // In double, 49 * (1.0 / 49) is 1 - 2^-53 and not 1. That value rounds to 1 in a float but
    // truncates to 0 in a uint8, so the three cases on ones49 tell multiplying by the reciprocal
    // from dividing by the count. The 300 ones exceed 255, which shows that the total is kept
    // wider than the uint8 source and saturates only when stored.
    std::vector<double> const ones49(49, 1), ones300(300, 1);
    // An empty source sums to 0, while its average and median are NaN, stored as 0 in an integer.
    // The even median is computed in single precision even for doubles: 0.1 and 0.3 give the float
    // nearest 0.2, which reads 0.20000000298023224 as a double.
    return {
        {"average_multiplies_by_the_reciprocal_double", u8, ones49, average, f64, 1 - 0x1p-53},
        {"average_multiplies_by_the_reciprocal_float", u8, ones49, average, f32, 1},
        {"average_multiplies_by_the_reciprocal_uint8", u8, ones49, average, u8, 0},
        {"sum_saturates_in_uint8", u8, ones300, sum, u8, 255},
        {"sum_fits_uint16", u8, ones300, sum, u16, 300},
        {"average_saturates_in_uint8", u16, {300, 302}, average, u8, 255},
        {"odd_median_saturates_in_uint8", u16, {300}, median, u8, 255},
        {"even_median_is_a_single_precision_mean", f64, {0.3, 0.1}, median, f64, 0.20000000298023224},
        {"negative_sum_gives_0_in_uint32", f64, {-2.5}, sum, u32, 0},
        {"nan_sum_float", f32, {1, double_nan}, sum, f32, double_nan},
        {"nan_average_double", f32, {1, double_nan}, average, f64, double_nan},
        {"nan_sum_uint8", f32, {1, double_nan}, sum, u8, 0},
        {"nan_average_uint32", f64, {double_nan, 1}, average, u32, 0},
        {"positive_nan_sorts_last", f32, {double_nan, 1, 2}, median, f32, 2},
        {"negative_nan_sorts_first", f32, {-double_nan, 1, 2}, median, f32, 1},
        {"negative_nan_sorts_first_double", f64, {2, -double_nan, 1}, median, f64, 1},
        {"infinities_sort_inside_nans", f32, {INFINITY, double_nan, -INFINITY, -double_nan, 5}, median, f32, 5},
        {"equal_zeros_keep_their_order", f32, {+0.0, -0.0, 1}, median, f32, -0.0},
        {"equal_zeros_keep_their_order_swapped", f32, {-0.0, +0.0, 1}, median, f32, +0.0},
        {"equal_zeros_keep_their_order_double", f64, {-0.0, +0.0, 1}, median, f64, +0.0},
        {"negatives_sort_below_positives", f64, {-3, 2, -1}, median, f64, -1},
        {"no_elements_sum_float", f32, {}, sum, f32, 0},
        {"no_elements_sum_uint8", f32, {}, sum, u8, 0},
        {"no_elements_average_float", f32, {}, average, f32, double_nan},
        {"no_elements_average_uint8", u8, {}, average, u8, 0},
        {"no_elements_median_float", u16, {}, median, f32, double_nan},
        {"no_elements_median_double", f64, {}, median, f64, double_nan},
        {"no_elements_median_uint8", f32, {}, median, u8, 0},
        {"large_uint32_sum_is_exact", u32, {4294967295.0, 4294967295.0}, sum, f64, 8589934590.0},
    };
}

class accumulate_value : public ::testing::TestWithParam<value_case> {};

TEST_P(accumulate_value, is_stored_as_expected) {
    value_case const& c = GetParam();
    expect_bits(accumulated(c.source, c.values, c.destination, c.method), c.expected, c.name);
}

INSTANTIATE_TEST_SUITE_P(cases, accumulate_value, ::testing::ValuesIn(value_cases()),
                         [](auto const& info) { return info.param.name; });

// Large uniform sources, made without a vector of doubles.
template <class T>
double accumulated_uniform(uint64_t rows, uint64_t columns, uint64_t channels, T value, element type,
                           AccumulateType method) {
    // The host vector holds the product of the three dimensions in elements of T itself.
    auto const source = gpu_array<T>(rows, columns, channels, std::vector<T>(rows * columns * channels, value));
    auto const destination = typed_array(type, 1, 1, 1, {9});
    compute_accumulate(source, destination, method);
    return doubles_of(type, *destination).at(0);
}

// A float total that adds ones one by one stops at 2^24 = 16777216, because 16777217 is not a
// float and rounds back. The expected 16777232 is a multiple of 16 and so fits a float exactly;
// only the way of adding can lose it.
TEST(accumulate_large, float_ones_pass_where_a_float_total_stalls) {
    EXPECT_EQ(accumulated_uniform<float>((1u << 24) + 16, 1, 1, 1.0f, f32, sum), 16777232.0);
}

// 400 * 300 * 41 = 4920000 elements of 255 make 1254600000, which still fits uint32 but is far
// beyond what uint8 or uint16 totals could hold.
TEST(accumulate_large, a_saturated_uint8_cube_sums_exactly) {
    EXPECT_EQ(accumulated_uniform<uint8_t>(400, 300, 41, 255, u32, sum), 1254600000.0);
}

// Random sources against a reference that is exact: integers summed in 64-bit integers, floating values of few
// mantissa bits (multiples of 1/16 below 2^16) whose every partial double sum is exact.
class accumulate_reference : public ::testing::TestWithParam<std::tuple<element, uint64_t>> {};

TEST_P(accumulate_reference, sum_and_average_are_exact) {
    // Named copies, not bindings: the lambda below captures them.
    element const type = std::get<0>(GetParam());
    uint64_t const size = std::get<1>(GetParam());
    // Seeding with the size makes each run draw the same values, so a failure can be repeated.
    std::mt19937_64 random(size);
    // The lambda's argument only carries the type T that belongs to the run-time `type`.
    with_element(type, [&]<class T>(T) {
        std::vector<T> values(size);
        uint64_t integer_total = 0;
        for (T& value : values) {
            // Twenty random bits give 0 to 1048575. Divided by 16 the largest is 65535.9375, which
            // a float holds exactly; the narrower integer types keep just the low bits of the
            // draw.
            uint64_t const drawn = random() & 0xfffff;
            if constexpr (std::is_floating_point_v<T>)
                value = static_cast<T>(static_cast<double>(drawn) / 16.0);
            else
                value = static_cast<T>(drawn);
            integer_total += static_cast<uint64_t>(value);
        }
        // With 2000001 values below 2^16 the total stays under 2^37 in steps of 1/16, at most 41
        // bits of the 53 in a double. No addition rounds, so the order in which the device adds
        // cannot change the result.
        double total = 0;
        for (T const value : values) total += static_cast<double>(value);
        // Integer types take the 64-bit total instead; the truncated one gathered for floating
        // types is not used.
        if constexpr (!std::is_floating_point_v<T>) total = static_cast<double>(integer_total);
        auto const source = gpu_column<T>(values);
        // The expected average multiplies by the reciprocal as well, since a division may differ
        // in the last bit and the comparison is by bits.
        for (auto const& [method, expected] :
             {std::pair{sum, total}, std::pair{average, total * (1.0 / static_cast<double>(size))}}) {
            // A double destination stores both results without a further conversion.
            auto const destination = gpu_column<double>({9});
            compute_accumulate(source, destination, method);
            expect_bits(values_of<double>(*destination).at(0), expected, name_of(type));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(sizes, accumulate_reference,
                         ::testing::Combine(::testing::ValuesIn(all_types),
                                            ::testing::Values(uint64_t{1}, uint64_t{131073}, uint64_t{2000001})),
                         [](auto const& info) {
                             return name_of(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
                         });

TEST(accumulate_median, is_the_middle_of_a_sorted_copy_and_leaves_the_source_unchanged) {
    std::mt19937 random(7);
    std::normal_distribution<float> spread(0.0f, 100.0f);
    // One odd and one even size: 1001 has the single middle element 500, and 100000 has the pair
    // 49999 and 50000.
    for (std::size_t const size : {std::size_t{1001}, std::size_t{100000}}) {
        std::vector<float> values(size);
        for (float& value : values) value = spread(random);
        auto const source = gpu_column<float>(values);
        auto const destination = gpu_column<float>({9});
        compute_accumulate(source, destination, median);
        std::vector<float> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        // The even case must round as the kernel does: half of the lower element is formed first,
        // then the fused operation adds half of the upper one with a single rounding. A plain (a +
        // b) / 2 could round differently, and the comparison allows no tolerance.
        float const expected =
            size % 2 == 1 ? sorted[size / 2] : std::fma(sorted[size / 2], 0.5f, sorted[size / 2 - 1] * 0.5f);
        EXPECT_EQ(values_of<float>(*destination).at(0), expected) << size;
        // The median needs sorted data, so this would catch a sort done in the caller's array.
        EXPECT_EQ(values_of<float>(*source), values) << size;
    }
}

// The defaults describe a call that would succeed, float into one float by sum. Each case then
// changes just what should be refused.
struct accumulate_refusal_case {
    std::string name;
    std::type_index kind;
    std::string text;
    element source = f32;
    element destination = f32;
    // The shape of the destination; the source always has three rows.
    uint64_t rows = 1, columns = 1, channels = 1;
    bool destination_on_host = false;
    AccumulateType method = sum;
};

std::string const accumulate_shape_text = "Accumulate operator cannot process data - Output has more than one element!";
// A value that names no method, to reach the error for an unhandled enumerator.
auto const unknown = static_cast<AccumulateType>(3);

std::vector<accumulate_refusal_case> accumulate_refusals() {
    std::vector<accumulate_refusal_case> cases;
    // Takes the case by value, lets `change` alter it and stores it, so that a case spells out
    // only its differences from the defaults.
    auto add = [&](accumulate_refusal_case c, auto change) {
        change(c);
        cases.push_back(std::move(c));
    };
    add({"two_channels", invalid_argument, accumulate_shape_text}, [](auto& c) { c.channels = 2; });
    add({"two_rows", invalid_argument, accumulate_shape_text}, [](auto& c) { c.rows = 2; });
    add({"two_columns", invalid_argument, accumulate_shape_text}, [](auto& c) { c.columns = 2; });
    // Two things are wrong here, and the shape is the one reported: it is checked before the
    // method.
    add({"shape_before_type", invalid_argument, accumulate_shape_text}, [](auto& c) {
        c.channels = 2;
        c.method = unknown;
    });
    add({"unknown_type", typeid(common::exception_enum_not_handled), "Invalid/Unknown accumulate computation type!"},
        [](auto& c) { c.method = unknown; });
    add({"int16_source", cast_error, "Invalid datatype encountered for source data in Accumulate operator!"},
        [](auto& c) { c.source = element::i16; });
    // With both types unsupported the source is named, so its type is resolved first.
    add({"int16_source_and_destination", cast_error,
         "Invalid datatype encountered for source data in Accumulate operator!"},
        [](auto& c) {
            c.source = element::i16;
            c.destination = element::i16;
        });
    add({"int16_destination", cast_error, "Invalid datatype encountered for destination data in Accumulate operator!"},
        [](auto& c) { c.destination = element::i16; });
    // The work is queued on the destination's stream, and host memory has none to give.
    add({"host_destination", typeid(common::exception_implementation_error),
         "MemoryHostTyped has no cuda stream to get!"},
        [](auto& c) { c.destination_on_host = true; });
    return cases;
}

class accumulate_refusal : public ::testing::TestWithParam<accumulate_refusal_case> {};

TEST_P(accumulate_refusal, leaves_the_destination_as_it_was) {
    accumulate_refusal_case const& c = GetParam();
    auto const source = typed_array(c.source, 3, 1, 1, {1, 2, 3});
    auto const destination = nines(c.destination, c.destination_on_host, c.rows, c.columns, c.channels);
    call_log const log;
    expect_refused_as([&] { compute_accumulate(source, destination, c.method); }, c.kind, c.text);
    // Refusals come before any recorded device call, so nothing has been allocated or queued that
    // would need undoing.
    EXPECT_EQ(log.calls(), std::vector<traced_call>{});
    expect_nines(c.destination, c.destination_on_host, *destination);
}

INSTANTIATE_TEST_SUITE_P(cases, accumulate_refusal, ::testing::ValuesIn(accumulate_refusals()),
                         [](auto const& info) { return info.param.name; });

TEST(accumulate_streams, one_stream_takes_no_event) {
    cudaStream_t const stream = new_stream();
    auto const source = gpu_column<float>({1, 3}, stream);
    auto const destination = gpu_column<float>({0}, stream);
    // Placed before the log starts, so that device calls made here are not counted with those of
    // the accumulation.
    on_device(*source);
    on_device(*destination);
    call_log const log;
    compute_accumulate(source, destination, median);
    // Scratch memory is taken and given back on the same stream as the sort and the kernel. With
    // source and destination sharing that stream, its own order is enough and no event appears.
    EXPECT_EQ(log.calls(), (std::vector<traced_call>{{host_call::malloc_async, stream},
                                                     {host_call::sort, stream},
                                                     {host_call::launch, stream},
                                                     {host_call::free_async, stream}}));
    EXPECT_EQ(values_of<float>(*destination), std::vector<float>{2});
}

TEST(accumulate_streams, the_work_waits_for_the_source_and_the_source_for_the_work) {
    cudaStream_t const from = new_stream(), work = new_stream();
    // The events expected below arise only between different streams.
    ASSERT_NE(from, work);
    auto const source = gpu_column<float>({1, 3}, from);
    auto const destination = gpu_column<float>({0}, work);
    on_device(*source);
    on_device(*destination);
    call_log const log;
    compute_accumulate(source, destination, average);
    // The work runs on the destination's stream. It waits for the source's stream first, and that
    // stream waits for it afterwards, so later use of the source cannot overtake the reduction.
    EXPECT_EQ(log.calls(),
              waiting_both_ways(
                  from, work, {host_call::malloc_async, host_call::reduce, host_call::launch, host_call::free_async}));
    EXPECT_EQ(values_of<float>(*destination), std::vector<float>{2});
}

// Each device call made to fail raises, gives back what was taken and writes nothing.
class accumulate_failing_call : public ::testing::TestWithParam<std::tuple<AccumulateType, host_call>> {};

TEST_P(accumulate_failing_call, raises_a_cuda_error) {
    AccumulateType const method = std::get<0>(GetParam());
    host_call const failing = std::get<1>(GetParam());
    // Two separate streams are needed here: with a shared one, the cases that make event_record or
    // stream_wait_event fail would never reach those calls.
    auto const source = gpu_column<float>({1, 3, 5}, new_stream());
    auto const destination = gpu_column<float>({9}, new_stream());
    on_device(*source);
    on_device(*destination);
    expect_failing_call_raises(failing, [&] { compute_accumulate(source, destination, method); });
    EXPECT_EQ(values_of<float>(*destination), std::vector<float>{9});
}

// Each method is paired with calls it really makes: sum and average reduce, the median sorts, and
// all of them end in a launch.
INSTANTIATE_TEST_SUITE_P(
    each_call, accumulate_failing_call,
    ::testing::Values(std::tuple{sum, host_call::reduce}, std::tuple{sum, host_call::launch},
                      std::tuple{average, host_call::reduce}, std::tuple{average, host_call::launch},
                      std::tuple{median, host_call::sort}, std::tuple{median, host_call::launch},
                      std::tuple{sum, host_call::malloc_async}, std::tuple{median, host_call::malloc_async},
                      std::tuple{sum, host_call::event_record}, std::tuple{sum, host_call::stream_wait_event}));

}  // namespace
}  // namespace vexlar::cuda::computation
