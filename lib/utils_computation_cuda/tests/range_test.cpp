/*
 * Runs compute_range, which reduces the listed channels of each pixel to one value, on the host
 * back end. Tables of cases feed parameterized tests: one set checks values, including rounding,
 * saturation and NaN, another checks refusals, which must leave a destination filled beforehand
 * untouched. The median is also compared bit for bit with a plain bubble sort kept here as the
 * reference. The last tests open a call log after the arrays are on the device and compare the
 * queued calls in order, then make one device call fail at a time.
 */
#include "vexlar/cuda/computation/range.hpp"

#include "typed_arrays.hpp"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <numeric>
#include <random>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;
using device::host_call;
using device::traced_call;

using wavelength_list = std::optional<std::vector<unsigned>>;

// One pixel's statistic: the pixel holds `values` in its channels.
struct statistic_case {
    std::string name;
    RangeType type;
    element source;
    element destination;
    std::vector<double> values;
    // Channel numbers in the order in which they are read; the order sets the sign of an integral,
    // and a repeated number counts again.
    std::vector<unsigned> channels;
    // Indexed by channel number, not by position in the list. That is why reversing the channels
    // {0, 1, 2} negates the integral instead of pairing the values with other wavelengths.
    wavelength_list wavelengths;
    // Compared after the stored element is widened to double, so it must already carry the
    // rounding of the destination type.
    double expected;
};

std::ostream& operator<<(std::ostream& out, statistic_case const& c) { return out << c.name; }

std::vector<double> counting(unsigned count) {
    // With 256 values, 0 to 255, the two central ones are 127 and 128, hence the median 127.5 in
    // the table.
    std::vector<double> values(count);
    std::iota(values.begin(), values.end(), 0.0);
    return values;
}

std::vector<unsigned> all_of(unsigned count) {
    std::vector<unsigned> channels(count);
    std::iota(channels.begin(), channels.end(), 0u);
    return channels;
}

// 100 channels, NaN but for 1, 2, 3 in channels 10, 50 and 99.
std::vector<double> three_among_nans() {
    // The average of the three listed channels is (1 + 2 + 3) / 3 = 2, and reading a single
    // unlisted channel would turn it into NaN.
    std::vector<double> values(100, double_nan);
    values[10] = 1;
    values[50] = 2;
    values[99] = 3;
    return values;
}

// The statistics by their bare names, in a namespace of their own: other operators have methods of the same
// names.
namespace range_statistics {

using enum RangeType;
// The steps of 10 and 20 differ, so a swapped or constant step width changes the integral.
std::vector<unsigned> const wavelengths_500_510_530{500, 510, 530};
std::vector<unsigned> const wavelengths_500_550_600{500, 550, 600};

// The integral is a sum of trapezoids: (1 + 3) / 2 * 10 + (3 + 2) / 2 * 20 = 70. The envelope is
// one trapezoid between the ends: (2 + 4) / 2 * 100 = 300. Variance divides by the count less one:
// the squares about 2.5 add up to 5, over 3. 16777217 is 2^24 + 1, which float cannot hold, so it
// becomes 16777216. A NaN compares false, so the minimum keeps one that comes first and skips one
// that comes later. Negative results stored in an unsigned type give 0.
std::vector<statistic_case> const statistics{
    {"median_of_three", median, f32, f32, {9, 5, 1}, {0, 1, 2}, {}, 5},
    {"median_of_four_in_float", median, f32, f32, {4, 1, 3, 2}, {0, 1, 2, 3}, {}, 2.5},
    {"median_of_four_in_uint8", median, u8, u8, {4, 1, 3, 2}, {0, 1, 2, 3}, {}, 2},
    {"median_of_256_channels", median, f32, f32, counting(256), all_of(256), {}, 127.5},
    {"stddev", stddev, f32, f32, {1, 2, 3, 4}, {0, 1, 2, 3}, {}, std::sqrt(5.0f / 3.0f)},
    {"variance", variance, f32, f32, {1, 2, 3, 4}, {0, 1, 2, 3}, {}, 5.0f / 3.0f},
    {"sum_rounds_each_value_to_float", sum, u32, f32, {16777217, 0}, {0, 1}, {}, 16777216},
    {"sum_over_a_list_in_its_order", sum, f32, f32, {1, 2, 4}, {2, 0}, {}, 5},
    {"average_in_float", average, u8, f32, {1, 2}, {0, 1}, {}, 1.5},
    {"average_in_uint8", average, u8, u8, {1, 2}, {0, 1}, {}, 1},
    {"minimum_keeps_a_first_nan", min, f32, f32, {double_nan, 1, 2}, {0, 1, 2}, {}, double_nan},
    {"minimum_passes_a_later_nan", min, f32, f32, {1, double_nan, 0}, {0, 1, 2}, {}, 0},
    {"maximum", max, f64, f32, {1, 7, 3}, {0, 1, 2}, {}, 7},
    {"repeated_channels_count_twice", average, f32, f32, {0, 0, 0, 1, 0, 4}, {3, 3, 5}, {}, 2},
    {"integral", integral, f32, f32, {1, 3, 2}, {0, 1, 2}, wavelengths_500_510_530, 70},
    {"integral_reversed_in_float", integral, f32, f32, {1, 3, 2}, {2, 1, 0}, wavelengths_500_510_530, -70},
    {"integral_reversed_in_uint32", integral, f32, u32, {1, 3, 2}, {2, 1, 0}, wavelengths_500_510_530, 0},
    {"envelope_reads_only_the_ends", envelope, f32, f32, {2, double_nan, 4}, {0, 1, 2}, wavelengths_500_550_600, 300},
    {"envelope_reversed_in_float", envelope, f32, f32, {2, double_nan, 4}, {2, 1, 0}, wavelengths_500_550_600, -300},
    {"envelope_reversed_in_uint8", envelope, f32, u8, {2, double_nan, 4}, {2, 1, 0}, wavelengths_500_550_600, 0},
    {"only_the_listed_channels_are_read", average, f32, f32, three_among_nans(), {10, 50, 99}, {}, 2},
    {"store_saturates_uint8", sum, f32, u8, {300.7}, {0}, {}, 255},
    {"store_truncates_uint16", sum, f32, u16, {300.7}, {0}, {}, 300},
    {"store_of_a_negative_gives_0", sum, f32, u16, {-3.2}, {0}, {}, 0},
    {"store_saturates_uint16", sum, f32, u16, {70000.9}, {0}, {}, 65535},
    {"double_into_uint8", average, f64, u8, {1, 2, 3}, {0, 1, 2}, {}, 2},
    {"uint8_into_double", average, u8, f64, {1, 2, 3}, {0, 1, 2}, {}, 2},
};

// With one channel every statistic runs its own arithmetic, with or without wavelengths.
std::vector<statistic_case> one_channel_cases() {
    std::vector<statistic_case> cases;
    struct expected_of {
        char const* name;
        RangeType type;
        double value;
    };
    // Channel 1 of {5, 7} is read, so the location statistics give 7. Variance and stddev must
    // give 0 although their divisor, the count less one, is 0 here, and integral and envelope have
    // no interval to cover.
    for (auto const& [name, type, value] : {expected_of{"average", average, 7},
                                            {"sum", sum, 7},
                                            {"min", min, 7},
                                            {"max", max, 7},
                                            {"median", median, 7},
                                            {"stddev", stddev, 0},
                                            {"variance", variance, 0},
                                            {"integral", integral, 0},
                                            {"envelope", envelope, 0}}) {
        // No wavelengths are given, and integral and envelope still succeed; with two or more
        // channels the same call is refused.
        cases.push_back({std::string("one_channel_") + name, type, f32, f32, {5, 7}, {1}, {}, value});
        // The second run has one wavelength for each source channel and another pair of element
        // types, and must give the same value.
        cases.push_back(
            {std::string("one_channel_with_wavelengths_") + name, type, u8, u16, {5, 7}, {1}, {{500, 510}}, value});
    }
    return cases;
}

class range_statistic : public ::testing::TestWithParam<statistic_case> {};

TEST_P(range_statistic, gives_its_value) {
    statistic_case const& c = GetParam();
    auto const source = typed_array(c.source, 1, 1, c.values.size(), c.values);
    // The 99 is none of the expected values, so a result that was never written cannot pass, not
    // even where 0 is expected.
    auto const destination = typed_array(c.destination, 1, 1, 1, {99});
    compute_range(source, destination, c.channels, c.wavelengths, c.type);
    // Some cases expect NaN, so this comparison has to accept NaN against NaN, which == would not.
    expect_same_values(doubles_of(c.destination, *destination), {c.expected});
}

// The names become parts of the test names, so they must be unique within a suite and made of
// letters, digits and underscores.
std::string case_name(::testing::TestParamInfo<statistic_case> const& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(cases, range_statistic, ::testing::ValuesIn(statistics), case_name);
INSTANTIATE_TEST_SUITE_P(one_channel, range_statistic, ::testing::ValuesIn(one_channel_cases()), case_name);

// Every pair of element types on a cube of two pixels.
class range_pair : public ::testing::TestWithParam<std::tuple<element, element>> {};

TEST_P(range_pair, averages_every_pixel) {
    auto const [from, into] = GetParam();
    // The pixels {1, 2, 3} and {4, 5, 6} average to 2 and 5, which all five element types hold
    // exactly, so one expectation serves all 25 pairs.
    auto const source = typed_array(from, 1, 2, 3, {1, 2, 3, 4, 5, 6});
    auto const destination = typed_array(into, 1, 2, 1, {0, 0});
    compute_range(source, destination, {0, 1, 2}, {}, average);
    expect_same_values(doubles_of(into, *destination), {2, 5});
}

INSTANTIATE_TEST_SUITE_P(all, range_pair,
                         ::testing::Combine(::testing::Values(u8, u16, u32, f32, f64),
                                            ::testing::Values(u8, u16, u32, f32, f64)),
                         [](auto const& info) {
                             return name_of(std::get<0>(info.param)) + "_into_" + name_of(std::get<1>(info.param));
                         });

// The median as a plain bubble sort computes it: (count + 2) / 2 passes exchanging a left value greater than
// its right neighbour, then the central value or the mean of the two central values.
template <class S>
float reference_median(std::vector<S> held) {
    std::size_t const count = held.size();
    // Without NaN each pass settles the greatest value left at the end, and (count + 2) / 2 passes
    // reach down to the lower central value: 3 passes for a count of 4, 2 for a count of 3. A NaN
    // never compares greater, so it blocks exchanges and the result depends on the input order.
    // Another sorting method or number of passes could then give another result.
    for (std::size_t pass = 0; pass < (count + 2) / 2; ++pass)
        for (std::size_t j = 0; j + pass + 1 < count; ++j)
            if (held[j] > held[j + 1]) std::swap(held[j], held[j + 1]);
    std::size_t const upper = count / 2;
    if (count % 2 == 1) return static_cast<float>(held[upper]);
    // Each value is converted to float and halved before the addition, so integers lose no
    // fraction: 2 and 3 give 1 + 1.5 = 2.5. The order of these steps also fixes the rounding for
    // double input.
    return static_cast<float>(held[upper - 1]) * 0.5f + static_cast<float>(held[upper]) * 0.5f;
}

// Random pixels of few distinct values (both zeros, infinities, NaN in some of them) and list lengths 1 to 256;
// the results bit for bit those of the bubble sort.
template <class S>
void expect_median_as_bubble_sort(unsigned seed) {
    // The generator's sequence is fixed by the standard, so a seed gives the same pixels on every
    // run.
    std::mt19937 random(seed);
    constexpr std::size_t pixels = 16;
    // Odd and even counts take different ends of the median, and 256 is the longest list it
    // accepts.
    for (unsigned count : {1u, 2u, 3u, 4u, 41u, 100u, 255u, 256u, 17u, 64u}) {
        std::vector<S> values(pixels * count);
        for (std::size_t p = 0; p < pixels; ++p) {
            // Pixels 0, 3, 6, 9, 12 and 15 may hold NaN; the others get 1.5 in its place and so
            // have a true order.
            bool const with_nan = p % 3 == 0;
            for (std::size_t c = 0; c < count; ++c) {
                // Five of the eight picks choose a special value for floating types; 5, 6 and 7
                // keep the small integer. Few distinct values make many ties.
                unsigned const pick = random() % 8;
                S value = static_cast<S>(random() % 5);
                if constexpr (std::is_floating_point_v<S>) {
                    S const special[] = {S(-0.0), S(0.0), std::numeric_limits<S>::infinity(),
                                         -std::numeric_limits<S>::infinity(),
                                         with_nan ? std::numeric_limits<S>::quiet_NaN() : S(1.5)};
                    if (pick < 5) value = special[pick];
                }
                // The channels of a pixel are contiguous, which the slices for the reference below
                // depend on.
                values[p * count + c] = value;
            }
        }
        auto const source = gpu_array<S>(1, pixels, count, values);
        auto const destination = gpu_array<float>(1, pixels, 1, std::vector<float>(pixels));
        compute_range(source, destination, all_of(count), {}, median);
        std::vector<float> expected;
        for (std::size_t p = 0; p < pixels; ++p)
            expected.push_back(
                reference_median(std::vector<S>(values.begin() + p * count, values.begin() + (p + 1) * count)));
        auto const found = values_of<float>(*destination);
        // Comparing bytes tells -0.0 from 0.0 and lets equal NaN patterns match; == would do
        // neither.
        EXPECT_EQ(std::memcmp(found.data(), expected.data(), pixels * sizeof(float)), 0) << "count " << count;
    }
}

TEST(range_median, gives_the_bits_of_a_bubble_sort) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        expect_median_as_bubble_sort<float>(seed);
        expect_median_as_bubble_sort<double>(seed);
        expect_median_as_bubble_sort<uint8_t>(seed);
    }
}

// A refused call: the source of three channels over two pixels unless said otherwise.
struct range_refusal_case {
    std::string name;
    // The expected exception type is held as data, so that one test body can serve cases that
    // raise different types.
    std::type_index kind;
    std::string text;
    // The defaults from here on describe a call that would succeed, so each case changes just what
    // makes it fail.
    RangeType type = average;
    std::vector<unsigned> channels = {0, 1, 2};
    wavelength_list wavelengths = {};
    element source = f32;
    element destination = f32;
    uint64_t destination_columns = 2;
    uint64_t destination_rows = 1;
    uint64_t destination_channels = 1;
    bool destination_on_host = false;
    unsigned source_channels = 3;
};

std::ostream& operator<<(std::ostream& out, range_refusal_case const& c) { return out << c.name; }

std::string const range_shape_text =
    "Range operator cannot process data - Input and output dimensions do not match or output has more than one "
    "channel!";

std::vector<range_refusal_case> range_refusals() {
    std::vector<range_refusal_case> cases;
    // The change is applied to the copy held by the parameter, before that copy is moved into the
    // list.
    auto add = [&](range_refusal_case c, auto change) {
        change(c);
        cases.push_back(std::move(c));
    };
    add({"int16_source", cast_error, "Invalid datatype encountered for source data in Range operator!"},
        [](auto& c) { c.source = i16; });
    add({"int16_destination", cast_error, "Invalid datatype encountered for destination data in Range operator!"},
        [](auto& c) { c.destination = i16; });
    add({"two_channel_destination", invalid_argument, range_shape_text}, [](auto& c) { c.destination_channels = 2; });
    // Two rows of one column hold as many pixels as one row of two columns, so comparing element
    // counts would not catch this.
    add({"swapped_destination", invalid_argument, range_shape_text}, [](auto& c) {
        c.destination_columns = 1;
        c.destination_rows = 2;
    });
    // The second channel makes the shape wrong as well, which shows that the stream is asked for
    // before the shape is tested.
    add({"host_destination", typeid(common::exception_implementation_error),
         "MemoryHostTyped has no cuda stream to get!"},
        [](auto& c) {
            c.destination_on_host = true;
            c.destination_channels = 2;
        });
    // The source is widened to 257 channels too, so all indices are valid and the length of the
    // list is the one reason left to refuse.
    add({"median_of_257", invalid_argument,
         "CUDA Range operator with method 'median' does not support more than 256 channels!"},
        [](auto& c) {
            c.type = median;
            c.source_channels = 257;
            c.channels = all_of(257);
        });
    // Two channels are listed because a single one gives 0 without wavelengths.
    add({"integral_without_wavelengths", invalid_argument,
         "Range operator 'Integral' called without providing a wavelength vector - Cannot compute"},
        [](auto& c) {
            c.type = integral;
            c.channels = {0, 1};
        });
    add({"envelope_without_wavelengths", invalid_argument,
         "Range operator 'Envelope' called without providing a wavelength vector - Cannot compute"},
        [](auto& c) {
            c.type = envelope;
            c.channels = {0, 1};
        });
    add({"fwhm", typeid(common::exception_implementation_error), "FWHM not implemented for CUDA"},
        [](auto& c) { c.type = fwhm; });
    // A list of one channel must not take a shortcut round the test of the type.
    add({"fwhm_of_one_channel", typeid(common::exception_implementation_error), "FWHM not implemented for CUDA"},
        [](auto& c) {
            c.type = fwhm;
            c.channels = {1};
        });
    add({"unknown_type", typeid(common::exception_enum_not_handled), "Invalid/Unknown range computation type!"},
        [](auto& c) { c.type = static_cast<RangeType>(10); });
    add({"unknown_type_of_one_channel", typeid(common::exception_enum_not_handled),
         "Invalid/Unknown range computation type!"},
        [](auto& c) {
            c.type = static_cast<RangeType>(10);
            c.channels = {0};
        });
    add({"empty_list", invalid_argument, ""}, [](auto& c) { c.channels = {}; });
    // The source has channels 0 to 2, so 3 is the first index out of range.
    add({"index_of_the_channel_count", invalid_argument, ""}, [](auto& c) { c.channels = {0, 3}; });
    // Channel 2 would need a third wavelength, and the list holds two.
    add({"index_beyond_the_wavelengths", invalid_argument, ""}, [](auto& c) {
        c.type = integral;
        c.wavelengths = {{500, 510}};
    });
    // The envelope reads just its two ends, so it is the last channel, 2, that falls outside the
    // two wavelengths.
    add({"envelope_end_beyond_the_wavelengths", invalid_argument, ""}, [](auto& c) {
        c.type = envelope;
        c.wavelengths = {{500, 510}};
    });
    // Both the shape and the list are wrong; the text shows which one is reported.
    add({"shape_is_tested_before_the_list", invalid_argument, range_shape_text}, [](auto& c) {
        c.destination_channels = 2;
        c.channels = {};
    });
    return cases;
}

class range_refusal : public ::testing::TestWithParam<range_refusal_case> {};

TEST_P(range_refusal, leaves_the_destination_as_it_was) {
    range_refusal_case const& c = GetParam();
    auto const source = typed_array(c.source, 1, 2, c.source_channels, std::vector<double>(2 * c.source_channels, 1));
    auto const destination =
        nines(c.destination, c.destination_on_host, c.destination_rows, c.destination_columns, c.destination_channels);
    expect_refused_as([&] { compute_range(source, destination, c.channels, c.wavelengths, c.type); }, c.kind, c.text);
    // The fill from before the call must still be there, whichever test refused it.
    expect_nines(c.destination, c.destination_on_host, *destination);
}

INSTANTIATE_TEST_SUITE_P(cases, range_refusal, ::testing::ValuesIn(range_refusals()),
                         [](auto const& info) { return info.param.name; });

TEST(range_streams, one_stream_takes_no_event) {
    cudaStream_t const stream = new_stream();
    auto const source = gpu_array<float>(1, 1, 2, {1, 3}, stream);
    auto const destination = gpu_array<float>(1, 1, 1, {0}, stream);
    on_device(*source);
    on_device(*destination);
    call_log const log;
    compute_range(source, destination, {0, 1}, {}, average);
    // Unlike the one-channel extraction, the channel list goes to the device through a table,
    // which is given back on the same stream after the launch.
    EXPECT_EQ(log.calls(), (std::vector<traced_call>{{host_call::malloc_async, stream},
                                                     {host_call::memcpy, stream},
                                                     {host_call::launch, stream},
                                                     {host_call::free_async, stream}}));
    EXPECT_EQ(values_of<float>(*destination), std::vector<float>{2});
}

TEST(range_streams, the_work_waits_for_the_source_and_the_source_for_the_work) {
    cudaStream_t const from = new_stream(), work = new_stream();
    ASSERT_NE(from, work);
    auto const source = gpu_array<float>(1, 1, 2, {1, 3}, from);
    auto const destination = gpu_array<float>(1, 1, 1, {0}, work);
    on_device(*source);
    on_device(*destination);
    call_log const log;
    compute_range(source, destination, {0, 1}, {{500, 600}}, integral);
    // The integral needs its wavelengths besides the channel list, hence a second malloc_async and
    // memcpy before the launch and a second free_async after it.
    EXPECT_EQ(log.calls(),
              waiting_both_ways(from, work,
                                {host_call::malloc_async, host_call::memcpy, host_call::malloc_async, host_call::memcpy,
                                 host_call::launch, host_call::free_async, host_call::free_async}));
    // One trapezoid: (1 + 3) / 2 * 100 = 200.
    EXPECT_EQ(values_of<float>(*destination), std::vector<float>{200});
}

// Each device call made to fail raises, gives back what was taken and writes nothing.
class range_failing_call : public ::testing::TestWithParam<host_call> {};

TEST_P(range_failing_call, raises_a_cuda_error) {
    // Separate streams bring in the event calls and the integral brings in the copies, so each
    // parameter meets a call that it can fail.
    auto const source = gpu_array<float>(1, 1, 2, {1, 3}, new_stream());
    auto const destination = gpu_array<float>(1, 1, 1, {9}, new_stream());
    on_device(*source);
    on_device(*destination);
    expect_failing_call_raises(GetParam(), [&] { compute_range(source, destination, {0, 1}, {{500, 600}}, integral); });
    // A launch that had run would have left 200 here.
    EXPECT_EQ(values_of<float>(*destination), std::vector<float>{9});
}

INSTANTIATE_TEST_SUITE_P(each_call, range_failing_call,
                         ::testing::Values(host_call::event_record, host_call::stream_wait_event,
                                           host_call::malloc_async, host_call::memcpy, host_call::launch));

}  // namespace range_statistics
}  // namespace
}  // namespace vexlar::cuda::computation
