/*
 * Checks compute_correlation, which labels each pixel of a multi-channel source as match or no
 * match by its spectral angle to a reference and can then remove match areas too small for a given
 * square. Tables of named cases drive parameterised tests for angles, label conversion, clean-up
 * and refusals. Further tests follow the logged host calls to check stream order, memory blocks
 * and failing calls. The last part recomputes the angles with scalar code in the namespace earlier
 * and sets thresholds right at them, so that a deviation in the last bit changes a label. Tests
 * that read the log put their arrays on the device before creating it.
 */
#include "vexlar/cuda/computation/correlation.hpp"

#include "differential.hpp"
#include "typed_arrays.hpp"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <typeindex>
#include <limits>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;
using device::host_call;
using device::traced_call;

// A minimum object size of 1 takes no mask and no scratch, so the labels of the angle test arrive
// unaltered.
constexpr std::uint32_t no_cleanup = 1;

// One row of pixels (channels each) matched against a reference; labels 1 for a match, 0 otherwise.
struct angle_case {
    std::string name;
    element source;
    std::uint64_t channels;
    // Channels lie next to each other within a pixel, so the number of pixels is the length of
    // this list divided by channels.
    std::vector<double> pixels;
    std::vector<float> reference;
    // First and last channel used, both inclusive: 1 and 4 read four channels. A from above to is
    // an accepted empty range, whose angle is NaN and matches nothing.
    std::uint32_t from;
    std::uint32_t to;
    // A pixel matches when its angle is at most 1 − threshold. The worked pixel at 0.4636 passes
    // the limit 0.5 but not the limit 0.4 that a threshold of 0.6 gives. A threshold of -3 gives
    // the limit 4, above the largest angle π, so only a NaN angle can miss; one above 1 gives a
    // negative limit that no angle meets.
    float threshold;
    std::vector<double> expected;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name.
std::ostream& operator<<(std::ostream& out, angle_case const& c) { return out << c.name; }

// The worked pixel: (3, 1) against (2, 2) lies 0.4636476 rad off.
std::vector<angle_case> const angles{
    {"worked_pixel_matches_within_a_half", u8, 2, {3, 1}, {2, 2}, 0, 1, 0.5f, {1}},
    {"worked_pixel_misses_within_four_tenths", u8, 2, {3, 1}, {2, 2}, 0, 1, 0.6f, {0}},
    {"only_the_range_is_read", f32, 5, {99, 1, 2, 3, 4}, {10, 2, 4, 6, 8}, 1, 4, 1.0f, {1}},
    {"a_multiple_of_the_reference_matches_at_threshold_one",
     f32,
     5,
     {0, 3, 6, 9, 12},
     {10, 2, 4, 6, 8},
     1,
     4,
     1.0f,
     {1}},
    {"identical_spectra_match_at_threshold_one", f32, 3, {0.1, 0.7, 0.3}, {0.1f, 0.7f, 0.3f}, 0, 2, 1.0f, {1}},
    {"one_channel_matches", u16, 1, {7, 0}, {3}, 0, 0, 1.0f, {1, 0}},
    {"an_empty_range_matches_nothing", f32, 2, {1, 1}, {1, 1}, 1, 0, -3.0f, {0}},
    {"a_zero_unsigned_pixel_matches_nothing", u32, 2, {0, 0}, {1, 1}, 0, 1, -3.0f, {0}},
    {"a_threshold_above_one_matches_nothing", f64, 2, {1, 1, 3, 1}, {1, 1}, 0, 1, 1.1f, {0, 0}},
    {"a_threshold_of_minus_three_matches_every_angle", f64, 2, {1, 1, 3, 1, -1, 5}, {1, 1}, 0, 1, -3.0f, {1, 1, 1}},
    {"a_threshold_of_minus_three_misses_a_nan_angle", f32, 2, {float_nan, 1}, {1, 1}, 0, 1, -3.0f, {0}},
};

class correlation_angle : public ::testing::TestWithParam<angle_case> {};

TEST_P(correlation_angle, labels_each_pixel) {
    angle_case const& c = GetParam();
    std::uint64_t const pixels = c.pixels.size() / c.channels;
    auto const source = typed_array(c.source, 1, pixels, c.channels, c.pixels);
    // Filled with 9, a value no case expects, so a pixel without a label is noticed.
    auto const destination = typed_array(u8, 1, pixels, 1, std::vector<double>(pixels, 9));
    compute_correlation(source, destination, c.reference, CorrelationType::SpectralAngle, 1, 0, c.threshold, c.from,
                        c.to, no_cleanup);
    expect_same_values(doubles_of(u8, *destination), c.expected);
}

// The case name becomes part of the test name, so names within a table must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, correlation_angle, ::testing::ValuesIn(angles),
                         [](auto const& info) { return info.param.name; });

// The angle of a float pixel with a negative mean is π minus that of its unscaled spectrum: (-3, -1) against
// (2, 2) is π − 0.4636476 off in raw terms, yet scaled it equals (3, 1) and so matches within a half.
TEST(correlation_angle_sign, a_negative_mean_reverses_the_pixel) {
    // The mean is -2, and dividing by it gives (1.5, 0.5), which points the same way as (3, 1).
    auto const source = gpu_array<float>(1, 1, 2, {-3, -1});
    auto const destination = gpu_array<float>(1, 1, 1, {9});
    compute_correlation(source, destination, {2, 2}, CorrelationType::SpectralAngle, 1, 0, 0.5f, 0, 1, no_cleanup);
    EXPECT_EQ(values_of<float>(*destination), std::vector<float>{1});
    // The limit drops to 0.4 and the same destination is used again, so the 1 from the first call
    // must be overwritten.
    compute_correlation(source, destination, {2, 2}, CorrelationType::SpectralAngle, 1, 0, 0.6f, 0, 1, no_cleanup);
    EXPECT_EQ(values_of<float>(*destination), std::vector<float>{0});
}

// A label as each destination type receives it, for the matching worked pixel.
struct label_case {
    std::string name;
    element destination;
    // Labels are passed as float whatever the destination type, which is why the double case
    // expects 0.1f widened and not 0.1.
    float label;
    double expected;
};

std::ostream& operator<<(std::ostream& out, label_case const& c) { return out << c.name; }

// Integer destinations clamp and round halves up: 2.5 gives 3, where rounding to even would give
// 2. This differs from convertTo, which truncates. Floating destinations take the label as it is.
std::vector<label_case> const labels{
    {"uint8_saturates_above", u8, 300.0f, 255},
    {"uint8_saturates_below", u8, -5.0f, 0},
    {"uint8_rounds_half_up", u8, 2.5f, 3},
    {"uint8_rounds_down_below_half", u8, 2.49f, 2},
    {"uint8_nan_gives_0", u8, float_nan, 0},
    {"uint16_saturates_above", u16, 65535.5f, 65535},
    {"uint32_saturates_above", u32, 4294967296.0f, 4294967295.0},
    {"float_unchanged", f32, 2.49f, static_cast<double>(2.49f)},
    {"double_widened_exactly", f64, 0.1f, static_cast<double>(0.1f)},
};

class correlation_label : public ::testing::TestWithParam<label_case> {};

TEST_P(correlation_label, is_converted_once) {
    label_case const& c = GetParam();
    auto const source = gpu_array<uint8_t>(1, 1, 2, {3, 1});
    auto const destination = typed_array(c.destination, 1, 1, 1, {9});
    // The label for a miss is 7, which no case expects, so a wrong decision cannot pass for a
    // converted label.
    compute_correlation(source, destination, {2, 2}, CorrelationType::SpectralAngle, c.label, 7, 0.5f, 0, 1,
                        no_cleanup);
    expect_same_values(doubles_of(c.destination, *destination), {c.expected});
}

INSTANTIATE_TEST_SUITE_P(cases, correlation_label, ::testing::ValuesIn(labels),
                         [](auto const& info) { return info.param.name; });

TEST(correlation_pairs, every_pair_labels_the_worked_pixel_alike) {
    for (element const s : {u8, u16, u32, f32, f64}) {
        for (element const d : {u8, u16, u32, f32, f64}) {
            // The pixels (3, 1) and (1, 3) mirror each other about (2, 2), so both lie 0.4636 off
            // and match within 0.5.
            auto const source = typed_array(s, 1, 2, 2, {3, 1, 1, 3});
            auto const destination = typed_array(d, 1, 2, 1, {9, 9});
            compute_correlation(source, destination, {2, 2}, CorrelationType::SpectralAngle, 5, 2, 0.5f, 0, 1,
                                no_cleanup);
            expect_same_values(doubles_of(d, *destination), {5, 5});
            // Against (3, 1) the first pixel has angle 0, while the second has cosine 6/10 and an
            // angle of about 0.927, well outside the limit of 0.1. The two labels must therefore
            // differ.
            compute_correlation(source, destination, {3, 1}, CorrelationType::SpectralAngle, 5, 2, 0.9f, 0, 1,
                                no_cleanup);
            expect_same_values(doubles_of(d, *destination), {5, 2});
        }
    }
}

// A frame of width × height two-channel pixels, the marked ones matching the reference (1, 1) at threshold 0.9.
constexpr std::uint64_t frame_width = 13, frame_height = 11;

std::shared_ptr<IGenericData> frame_marking(std::vector<bool> const& marked, element type = f32,
                                            std::optional<cudaStream_t> stream = {}) {
    std::vector<double> pixels;
    for (bool const m : marked) {
        pixels.push_back(1);
        pixels.push_back(m ? 1 : 3);
    }
    return typed_array(type, frame_height, frame_width, 2, pixels, stream);
}

// A rectangle of marked pixels.
std::vector<bool> area(std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height) {
    std::vector<bool> marked(frame_width * frame_height, false);
    // x and y name the upper left corner. The rectangle must lie within the frame, since a column
    // past the right side would mark pixels of the next row.
    for (std::uint64_t r = y; r < y + height; ++r)
        for (std::uint64_t c = x; c < x + width; ++c) marked[r * frame_width + c] = true;
    return marked;
}

// The labels expected for a set of marks, in the same row order as the frame.
std::vector<double> labelled(std::vector<bool> const& marked, double match, double noMatch) {
    std::vector<double> labels;
    for (bool const m : marked) labels.push_back(m ? match : noMatch);
    return labels;
}

struct cleanup_case {
    std::string name;
    element destination;
    std::vector<bool> marked;
    // Side length of the square that has to fit into a match area for the area to remain.
    std::uint32_t minObjectSize;
    float match;
    float noMatch;
    // True if the marked area is expected unchanged and in place, false if the whole frame should
    // carry noMatch.
    bool survives;
};

std::ostream& operator<<(std::ostream& out, cleanup_case const& c) { return out << c.name; }

// These masks are copied into the table below while it is initialised, so they have to be defined
// before it.
std::vector<bool> const lone_pixel = area(6, 5, 1, 1);
std::vector<bool> const five_square = area(4, 3, 5, 5);
std::vector<bool> const at_the_edge = area(0, 4, 3, 3);

// A match label above noMatch makes the clean-up an opening of the label image, and one below it a
// closing; the cases with 0 and 255 exchanged show that match areas are removed either way. Even
// sizes are the delicate ones: a size of 4 must leave the 5 × 5 square where it was and not move
// it by a pixel. With equal labels there is nothing to tell apart, so the frame keeps its one
// value.
std::vector<cleanup_case> const cleanups{
    {"lone_pixel_vanishes_with_2", u8, lone_pixel, 2, 255, 0, false},
    {"lone_pixel_vanishes_with_3", u8, lone_pixel, 3, 255, 0, false},
    {"lone_pixel_stays_with_1", u8, lone_pixel, 1, 255, 0, true},
    {"lone_pixel_stays_with_0", u16, lone_pixel, 0, 255, 0, true},
    {"square_survives_3", u8, five_square, 3, 255, 0, true},
    {"square_survives_4_in_place", u16, five_square, 4, 255, 0, true},
    {"square_survives_5", f32, five_square, 5, 255, 0, true},
    {"square_vanishes_with_6", u8, five_square, 6, 255, 0, false},
    {"closing_lone_pixel_vanishes_with_2", u8, lone_pixel, 2, 0, 255, false},
    {"closing_square_survives_4_in_place", f32, five_square, 4, 0, 255, true},
    {"closing_square_vanishes_with_6", u16, five_square, 6, 0, 255, false},
    {"equal_labels_change_nothing", u8, five_square, 6, 7, 7, true},
    {"an_area_at_the_edge_survives_a_size_it_fits", u8, at_the_edge, 3, 255, 0, true},
    {"an_area_at_the_edge_vanishes_with_a_size_it_does_not_fit", f32, at_the_edge, 4, 255, 0, false},
    {"labels_300_and_minus_5_open", u8, five_square, 6, 300, -5, false},
};

class correlation_cleanup : public ::testing::TestWithParam<cleanup_case> {};

TEST_P(correlation_cleanup, keeps_the_match_areas_the_square_fits) {
    cleanup_case const& c = GetParam();
    auto const source = frame_marking(c.marked);
    auto const destination =
        typed_array(c.destination, frame_height, frame_width, 1, std::vector<double>(c.marked.size(), 9));
    compute_correlation(source, destination, {1, 1}, CorrelationType::SpectralAngle, c.match, c.noMatch, 0.9f, 0, 1,
                        c.minObjectSize);
    // Only uint8 cases use labels outside the destination's range: 300 and -5 are expected as 255
    // and 0. The labels of the other cases fit their types as they are.
    double const match = c.destination == u8 ? std::clamp<double>(c.match, 0, 255) : c.match;
    double const noMatch = c.destination == u8 ? std::clamp<double>(c.noMatch, 0, 255) : c.noMatch;
    std::vector<bool> const none(c.marked.size(), false);
    // An area either stays whole or goes whole, since each area here is a rectangle; partial
    // erosion would show as a difference.
    expect_same_values(doubles_of(c.destination, *destination), labelled(c.survives ? c.marked : none, match, noMatch));
}

INSTANTIATE_TEST_SUITE_P(cases, correlation_cleanup, ::testing::ValuesIn(cleanups),
                         [](auto const& info) { return info.param.name; });

// Refused calls between a 2 × 2 source of three channels and a destination of the given shape.
struct correlation_refusal_case {
    std::string name;
    // The exact type of the exception, compared along with its text.
    std::type_index kind;
    std::string text;
    // From here on the defaults describe a call that is accepted, so a row spells out only what it
    // breaks plus the fields before it.
    element source = f32;
    element destination = u8;
    // Rows, columns and channels; an accepted destination has the rows and columns of the source
    // and a single channel.
    std::array<uint64_t, 3> destination_shape = {2, 2, 1};
    // Last channel, inclusive: with three channels 2 is the highest allowed, so 3 is already
    // refused.
    std::uint32_t to = 1;
    std::size_t reference_length = 3;
    CorrelationType type = CorrelationType::SpectralAngle;
    std::uint32_t minObjectSize = 1;
};

std::ostream& operator<<(std::ostream& out, correlation_refusal_case const& c) { return out << c.name; }

// The message texts are shared by several rows and must be defined before the table that copies
// them.
std::string const correlation_shape_text =
    "Correlation operator cannot process data - Input and output dimensions do not match "
    "or output has more than one channel!";
std::string const range_text =
    "Correlation operator cannot process data - The channel range exceeds the source or the reference!";
std::string const cleanup_text =
    "Error in operator Correlation: Minimum object size is not supported for this data type!";

// Some rows break two rules at once to fix the order of the checks: two destination channels with
// to = 7 must report the shape, and an unknown correlation type with a uint32 destination and size
// 2 must report the type. The destination of 4 × 1 has as many pixels as the 2 × 2 source and is
// refused nonetheless. Uint32 and double destinations are refused only because a clean-up is asked
// for.
std::vector<correlation_refusal_case> const correlation_refusals{
    {"int16_source", cast_error, "Invalid datatype encountered for source data in Correlation operator!", i16},
    {"int16_destination", cast_error, "Invalid datatype encountered for destination data in Correlation operator!", f32,
     i16},
    {"two_destination_channels", invalid_argument, correlation_shape_text, f32, u8, {2, 2, 2}},
    {"swapped_destination", invalid_argument, correlation_shape_text, f32, u8, {4, 1, 1}},
    {"shape_before_the_range", invalid_argument, correlation_shape_text, f32, u8, {2, 2, 2}, 7},
    {"to_at_the_channel_count", invalid_argument, range_text, f32, u8, {2, 2, 1}, 3, 5},
    {"to_at_the_reference_length", invalid_argument, range_text, f32, u8, {2, 2, 1}, 2, 2},
    {"object_size_beyond_46340",
     invalid_argument,
     "Correlation operator cannot process data - Minimum object size is too large!",
     f32,
     u8,
     {2, 2, 1},
     1,
     3,
     CorrelationType::SpectralAngle,
     46341},
    {"euclidean",
     typeid(common::exception_implementation_error),
     "Not implemented yet!",
     f32,
     u8,
     {2, 2, 1},
     1,
     3,
     CorrelationType::Euclidean},
    {"pearson",
     typeid(common::exception_implementation_error),
     "Not implemented yet!",
     f32,
     u8,
     {2, 2, 1},
     1,
     3,
     CorrelationType::Pearson},
    {"unknown_type",
     typeid(common::exception_enum_not_handled),
     "Invalid/Unknown correlation type!",
     f32,
     u8,
     {2, 2, 1},
     1,
     3,
     CorrelationType{3}},
    {"type_before_the_cleanup",
     typeid(common::exception_enum_not_handled),
     "Invalid/Unknown correlation type!",
     f32,
     u32,
     {2, 2, 1},
     1,
     3,
     CorrelationType{-1},
     2},
    {"uint32_cleanup", cast_error, cleanup_text, f32, u32, {2, 2, 1}, 1, 3, CorrelationType::SpectralAngle, 2},
    {"double_cleanup", cast_error, cleanup_text, u8, f64, {2, 2, 1}, 1, 3, CorrelationType::SpectralAngle, 2},
};

class correlation_refusal : public ::testing::TestWithParam<correlation_refusal_case> {};

TEST_P(correlation_refusal, creates_and_queues_nothing) {
    correlation_refusal_case const& c = GetParam();
    auto const source = typed_array(c.source, 2, 2, 3, std::vector<double>(12, 1));
    auto const [rows, columns, channels] = c.destination_shape;
    std::vector<double> const before(rows * columns * channels, 9);
    auto const destination = typed_array(c.destination, rows, columns, channels, before);
    // Both arrays go to the device before the log begins, so an empty log means that the refused
    // call itself queued nothing.
    on_device(*source);
    on_device(*destination);
    call_log const log;
    expect_refused_as(
        [&] {
            compute_correlation(source, destination, std::vector<float>(c.reference_length, 1), c.type, 1, 0, 0.5f, 0,
                                c.to, c.minObjectSize);
        },
        c.kind, c.text);
    EXPECT_TRUE(log.calls().empty());
    // The destination must still hold its nines. For the int16 destination only the exception and
    // the empty log are checked.
    if (c.destination != i16) expect_same_values(doubles_of(c.destination, *destination), before);
}

INSTANTIATE_TEST_SUITE_P(cases, correlation_refusal, ::testing::ValuesIn(correlation_refusals),
                         [](auto const& info) { return info.param.name; });

// The counterpart of the two clean-up refusals: the same destination types are accepted when the
// minimum object size is 1.
TEST(correlation_refusal_twin, a_wide_destination_without_cleanup_gets_its_labels) {
    for (element const d : {u32, f64}) {
        auto const source = gpu_array<uint8_t>(1, 1, 2, {3, 1});
        auto const destination = typed_array(d, 1, 1, 1, {9});
        compute_correlation(source, destination, {2, 2}, CorrelationType::SpectralAngle, 4, 6, 0.5f, 0, 1, 1);
        expect_same_values(doubles_of(d, *destination), {4});
    }
}

TEST(correlation_frames, a_frame_of_257_pixels_gets_257_labels) {
    std::vector<float> pixels;
    for (int i = 0; i < 257; ++i) {
        pixels.push_back(1);
        // Matches alternate with misses, so a label written one place off would be wrong too; the
        // last pixel, number 256, is a match.
        pixels.push_back(i % 2 == 0 ? 1.0f : 3.0f);
    }
    auto const source = gpu_array<float>(1, 257, 2, pixels);
    auto const destination = gpu_array<uint16_t>(1, 257, 1, std::vector<uint16_t>(257, 9));
    compute_correlation(source, destination, {1, 1}, CorrelationType::SpectralAngle, 1, 2, 0.9f, 0, 1, 1);
    std::vector<uint16_t> expected;
    for (int i = 0; i < 257; ++i) expected.push_back(i % 2 == 0 ? 1 : 2);
    EXPECT_EQ(values_of<uint16_t>(*destination), expected);
}

TEST(correlation_frames, a_frame_without_pixels_is_left_alone) {
    auto const source = gpu_array<float>(0, 3, 2, {});
    auto const destination = gpu_array<uint8_t>(0, 3, 1, {});
    call_log const log;
    // The size of 3 asks for a clean-up, yet without pixels neither the angle kernel nor the
    // clean-up may launch or take memory.
    compute_correlation(source, destination, {1, 1}, CorrelationType::SpectralAngle, 1, 0, 0.5f, 0, 1, 3);
    EXPECT_TRUE(log.calls().empty());
}

TEST(correlation_streams, one_stream_takes_no_event) {
    cudaStream_t const stream = new_stream();
    auto const source = gpu_array<float>(1, 2, 2, {1, 1, 1, 3}, stream);
    auto const destination = gpu_array<float>(1, 2, 1, {9, 9}, stream);
    on_device(*source);
    on_device(*destination);
    call_log const log;
    compute_correlation(source, destination, {1, 1}, CorrelationType::SpectralAngle, 1, 0, 0.9f, 0, 1, 1);
    // The memory pool may order a reused temporary behind the stream it last served; the operation itself
    // records no event on its one stream, and its last call is the launch there.
    std::vector<traced_call> const calls = log.calls();
    EXPECT_EQ(std::ranges::count(calls, traced_call{host_call::event_record, stream}), 0);
    // Stops the test here if nothing was logged, because back() on an empty vector is undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (traced_call{host_call::launch, stream}));
    EXPECT_EQ(values_of<float>(*destination), (std::vector<float>{1, 0}));
}

TEST(correlation_streams, the_work_waits_for_the_source_and_the_source_for_the_work) {
    cudaStream_t const from = new_stream(), work = new_stream();
    // The order between streams can only be seen if the two really differ.
    ASSERT_NE(from, work);
    auto const source = gpu_array<float>(1, 2, 2, {1, 1, 1, 3}, from);
    auto const destination = gpu_array<float>(1, 2, 1, {9, 9}, work);
    on_device(*source);
    on_device(*destination);
    call_log const log;
    compute_correlation(source, destination, {1, 1}, CorrelationType::SpectralAngle, 1, 0, 0.9f, 0, 1, 1);
    std::vector<traced_call> calls = log.calls();
    // The reference's copy to the device may come first; from the stream ordering on the calls are these.
    auto const first = std::ranges::find(calls, traced_call{host_call::event_record, from});
    ASSERT_NE(first, calls.end());
    // The comparison takes everything from the first event on the source's stream to the end, so
    // an extra call after the launch would fail as well.
    EXPECT_EQ(std::vector<traced_call>(first, calls.end()), waiting_both_ways(from, work, {host_call::launch}));
    EXPECT_EQ(values_of<float>(*destination), (std::vector<float>{1, 0}));
}

// The clean-up's mask and scratch come and go on the work stream; a failing call is raised and the mask given back.
class correlation_failing_call : public ::testing::TestWithParam<host_call> {};

TEST_P(correlation_failing_call, raises_a_cuda_error) {
    // Source and destination get streams of their own, so that events are recorded and waited for;
    // with one shared stream those two kinds of call would not occur and could not be made to
    // fail.
    auto const source = frame_marking(five_square, f32, new_stream());
    auto const destination = gpu_array<uint8_t>(frame_height, frame_width, 1,
                                                std::vector<uint8_t>(frame_width * frame_height, 9), new_stream());
    on_device(*source);
    on_device(*destination);
    call_log const log;
    // Armed after the arrays are on the device, so the failure strikes a call made by
    // compute_correlation and not the setup.
    device::fail_next_host_call(GetParam(), device::error_launch_failure);
    expect_refused<common::exception_cuda_general_failure>(
        [&] {
            // A size of 3 brings in the clean-up, without which there would be no allocation,
            // memset or free to fail.
            compute_correlation(source, destination, {1, 1}, CorrelationType::SpectralAngle, 255, 0, 0.9f, 0, 1, 3);
        },
        "CUDA API call error");
    // Every block taken is given back (a failing call is not logged).
    std::size_t const failed_free = GetParam() == host_call::free_async ? 1 : 0;
    EXPECT_EQ(log.count(host_call::malloc_async), log.count(host_call::free_async) + failed_free);
}

// The clean-up's own launches come after the spectral-angle kernel's: the first of them made to fail raises too,
// and every block taken is given back.
TEST(correlation_failing_call, in_the_clean_up_raises_a_cuda_error) {
    auto const source = frame_marking(five_square, f32, new_stream());
    auto const destination = gpu_array<uint8_t>(frame_height, frame_width, 1,
                                                std::vector<uint8_t>(frame_width * frame_height, 9), new_stream());
    on_device(*source);
    on_device(*destination);
    // Shared by both runs below, so the failing run makes the same call as the successful one.
    auto const correlate = [&] {
        compute_correlation(source, destination, {1, 1}, CorrelationType::SpectralAngle, 255, 0, 0.9f, 0, 1, 3);
    };
    {
        // A run without a failure first shows that more than one launch takes place; otherwise the
        // armed failure would never be reached. The inner scope ends this log before the next one
        // starts.
        call_log const log;
        correlate();
        ASSERT_GT(log.count(host_call::launch), 1u);
    }
    call_log const log;
    // The last argument lets one launch pass, that of the angle kernel, and fails the one after
    // it.
    device::fail_next_host_call(host_call::launch, device::error_launch_failure, 1);
    expect_refused<common::exception_cuda_general_failure>(correlate, "CUDA API call error");
    // Only the angle kernel's launch is logged: the failed one is not, and nothing may be launched
    // after it.
    EXPECT_EQ(log.count(host_call::launch), 1u);
    EXPECT_EQ(log.count(host_call::malloc_async), log.count(host_call::free_async));
}

TEST(correlation_cleanup_blocks, sizes_0_and_1_take_no_mask_and_no_scratch) {
    for (std::uint32_t const size : {0u, 1u, 2u}) {
        // New arrays for each size, so no run starts from the labels of the one before.
        auto const source = frame_marking(five_square);
        auto const destination =
            gpu_array<uint8_t>(frame_height, frame_width, 1, std::vector<uint8_t>(frame_width * frame_height, 9));
        on_device(*source);
        on_device(*destination);
        call_log const log;
        compute_correlation(source, destination, {1, 1}, CorrelationType::SpectralAngle, 255, 0, 0.9f, 0, 1, size);
        // The clean-up takes two blocks, the mask and the scratch, and one memset; sizes 0 and 1
        // take none of these.
        std::size_t const blocks = size > 1 ? 2 : 0;
        EXPECT_EQ(log.count(host_call::malloc_async), blocks) << size;
        EXPECT_EQ(log.count(host_call::free_async), blocks) << size;
        EXPECT_EQ(log.count(host_call::memset), blocks / 2) << size;
    }
}

// One run for each kind of host call that a correlation with clean-up on two streams makes.
INSTANTIATE_TEST_SUITE_P(each_call, correlation_failing_call,
                         ::testing::Values(host_call::event_record, host_call::stream_wait_event, host_call::launch,
                                           host_call::malloc_async, host_call::memset, host_call::free_async));

// The spectral angle as first written (one pixel at a time), kept to hold the kernel to the same bits.
namespace earlier {

// Divides the reference in place by its mean over the range and returns the norm of that range.
// The order and precision of the steps count, since the result must agree to the bit: the sum is
// formed in double, the mean and the squares in float.
float prepared_norm(std::vector<float>& reference, std::uint32_t from, std::uint32_t to) {
    double sum = 0.0;
    // The 64-bit counter lets the loop end even if to is the largest 32-bit value.
    for (std::uint64_t c = from; c <= to; ++c) sum += static_cast<double>(reference[c]);
    // An empty range is caught before the unsigned subtraction could wrap. The mean is then 0/0,
    // which is NaN, while the norm stays 0.
    double const count = from > to ? 0.0 : static_cast<double>(to - from) + 1.0;
    auto const mean = static_cast<float>(sum / count);
    // All channels are divided, including those outside the range, which are not read afterwards.
    for (float& r : reference) r = r / mean;
    float squares = 0.0f;
    for (std::uint64_t c = from; c <= to; ++c) squares = squares + reference[c] * reference[c];
    return std::sqrt(squares);
}

// Returns the angle in radians between one pixel and a reference already treated by prepared_norm.
// For (3, 1) and (2, 2) the pixel mean is 2, giving (1.5, 0.5) against (1, 1): dot 2, sum of
// squares 2.5, cosine 2 / (1.5811 · 1.4142) = 0.8944 and angle 0.4636.
template <class S>
float angle(S const* pixel, std::vector<float> const& reference, float referenceNorm, std::uint32_t from,
            std::uint32_t to) {
    float dot = 0.0f;
    float sumSq = 0.0f;
    // An empty range skips the sums, so the cosine below is 0/0 and the angle NaN, which no limit
    // accepts.
    if (to >= from) {
        float sum = 0.0f;
        for (std::uint64_t c = from; c <= to; ++c) {
            // A double element is added in double and the sum rounded back to float after each
            // step; narrowing the element first would round twice and could give other bits.
            if constexpr (std::is_same_v<S, double>)
                sum = static_cast<float>(static_cast<double>(sum) + pixel[c]);
            else
                sum = sum + static_cast<float>(pixel[c]);
        }
        float const mean = sum / static_cast<float>(to - from + 1u);
        for (std::uint64_t c = from; c <= to; ++c) {
            float v;
            // The same applies to the division: double elements are divided in double and only the
            // quotient is narrowed.
            if constexpr (std::is_same_v<S, double>)
                v = static_cast<float>(pixel[c] / static_cast<double>(mean));
            else
                v = static_cast<float>(pixel[c]) / mean;
            // Fused steps round once, so writing them as a product and a sum could change the last
            // bit.
            dot = std::fma(reference[c], v, dot);
            sumSq = std::fma(v, v, sumSq);
        }
    }
    float cosine = dot / (std::sqrt(sumSq) * referenceNorm);
    // Rounding can carry the cosine of parallel spectra slightly past 1, where acos would give
    // NaN. A cosine that is already NaN fails both comparisons and passes through.
    cosine = cosine > 1.0f ? 1.0f : (cosine < -1.0f ? -1.0f : cosine);
    return std::acos(cosine);
}

}  // namespace earlier

// Labels at limits on both sides of each angle in (0.5, 2), where a threshold gives every float as the limit
// exactly (1 − t is exact there): an angle off by one step changes a label.
template <class S>
void expect_same_labels_as_before(std::vector<S> const& spectra, std::uint32_t from, std::uint32_t to) {
    // The 606 values that the callers supply make 101 pixels of six channels.
    constexpr std::uint64_t channels = 6;
    std::uint64_t const pixels = spectra.size() / channels;
    std::vector<float> const reference{1.0f, 2.0f, 0.5f, 3.0f, 1.5f, 2.5f};
    // Only this copy is scaled for the scalar code; compute_correlation receives the untouched
    // reference.
    std::vector<float> prepared = reference;
    float const norm = earlier::prepared_norm(prepared, from, to);
    std::vector<float> angles;
    for (std::uint64_t p = 0; p < pixels; ++p)
        angles.push_back(earlier::angle(spectra.data() + p * channels, prepared, norm, from, to));
    // These two limits are tested whatever the angles are, so the empty range, whose angles are
    // all NaN, is exercised as well.
    std::vector<float> limits{0.5f, 1.0f};
    for (float const angle : angles)
        if (angle > 0.5f && angle < 2.0f) limits.insert(limits.end(), {angle, std::nextafter(angle, 0.0f)});
    auto const source = gpu_array<S>(1, pixels, channels, spectra);
    auto const destination = gpu_array<float>(1, pixels, 1, std::vector<float>(pixels));
    for (float const limit : limits) {
        float const threshold = 1.0f - limit;
        // Makes sure that the threshold leads back to exactly the limit intended; if it did not,
        // the labels would be judged against another angle.
        ASSERT_EQ(static_cast<float>(1.0 - static_cast<double>(threshold)), limit);
        compute_correlation(source, destination, reference, CorrelationType::SpectralAngle, 1, 0, threshold, from, to,
                            no_cleanup);
        std::vector<float> expected;
        // A NaN angle compares false and so expects the label 0.
        for (float const angle : angles) expected.push_back(angle <= limit ? 1.0f : 0.0f);
        ASSERT_TRUE(same_bits(values_of<float>(*destination), expected)) << "limit " << limit;
    }
}

struct channel_range {
    // Both ends are inclusive, and from above to means an empty range.
    std::uint32_t from, to;
};

class correlation_same_as_before : public ::testing::TestWithParam<channel_range> {};

// 101 pixels: whole groups of eight and a tail; random bit patterns and values, and the edges of float (NaN
// payloads, infinities, signed zeros, denormals) at both ends.
TEST_P(correlation_same_as_before, for_float_spectra) {
    auto const [from, to] = GetParam();
    expect_same_labels_as_before(random_floats(606, -1.0f, 3.0f, {1.0f, 0.5f}), from, to);
}

TEST_P(correlation_same_as_before, for_double_spectra) {
    auto const [from, to] = GetParam();
    using limits = std::numeric_limits<double>;
    // Includes values that change on the way to float: -1e39 lies beyond its range, 1e-310 is too
    // small to survive, and 1e-39 becomes a denormal.
    std::vector<double> const edges{limits::quiet_NaN(),
                                    limits::infinity(),
                                    -limits::infinity(),
                                    0.0,
                                    -0.0,
                                    limits::denorm_min(),
                                    1e-310,
                                    limits::max(),
                                    -1e39,
                                    1e-39};
    expect_same_labels_as_before(random_values<double>(606, -1.0, 3.0, edges), from, to);
}

TEST_P(correlation_same_as_before, for_uint16_spectra) {
    auto const [from, to] = GetParam();
    // Six elements of at most 65535 add up to no more than 393210, which a float holds exactly, so
    // here rounding enters only from the mean on.
    expect_same_labels_as_before(random_values<uint16_t>(606, 0, 65535, {0, 1, 65535}), from, to);
}

// Every channel, an inner range, one channel, and an empty range (every label a miss).
INSTANTIATE_TEST_SUITE_P(ranges, correlation_same_as_before,
                         ::testing::Values(channel_range{0, 5}, channel_range{1, 4}, channel_range{3, 3},
                                           channel_range{4, 2}));

}  // namespace
}  // namespace vexlar::cuda::computation
