/*
 * Checks apply_colormap, which turns a one-channel image into red, green and blue by placing each
 * value in the window from min to max. Tables of small inputs fix the colours of each map, the
 * treatment of NaN and of empty or reversed windows, and the scaling to the destination type.
 * Other tests cover images without pixels, the events between two streams, and the order in which
 * bad arguments are refused. The last part renders many floats through the library and through a
 * plain host version of the arithmetic, and requires the same bits from both.
 */
#include "vexlar/cuda/computation/colormap.h"

#include "differential.hpp"
#include "gpu_arrays.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;
using device::host_call;
using device::traced_call;

// A column of values rendered into red, green and blue of D, the destination starting at 7.
template <class D, class S>
std::vector<D> rendered(ColorMapType type, float min, float max, std::vector<S> const& values) {
    // One row for each value with three channels, read back pixel by pixel: red, green, blue of
    // the first value, then of the second.
    auto const destination = gpu_array<D>(values.size(), 1, 3, std::vector<D>(3 * values.size(), D{7}));
    apply_colormap(gpu_column<S>(values), destination, min, max, type);
    return values_of<D>(*destination);
}

struct map_case {
    ColorMapType type;
    float min, max;
    std::vector<float> values;
    // Three entries for each value, in the order red, green, blue.
    std::vector<uint8_t> colours;
};

class float_into_uint8 : public ::testing::TestWithParam<map_case> {};

TEST_P(float_into_uint8, gives_the_map_colours) {
    auto const& c = GetParam();
    EXPECT_EQ(rendered<uint8_t>(c.type, c.min, c.max, c.values), c.colours);
}

using enum ColorMapType;
// Colours are truncated, not rounded: half of 255 is 127.5 and gives 127. In an empty window the
// division decides: 0.7 gives +infinity and takes the top, 0.2 gives -infinity and takes the
// bottom, and 0.5 gives 0 / 0, a NaN. For gray_inverted the top is black, so 0.7 turns black
// there, and so does the NaN, although the bottom is white.
INSTANTIATE_TEST_SUITE_P(
    colours, float_into_uint8,
    ::testing::Values(
        map_case{gray, 0, 1, {0.5f}, {127, 127, 127}},
        map_case{
            jet, 0, 1, {0, 0.25f, 0.5f, 0.75f, 1}, {127, 255, 127, 255, 255, 0, 255, 127, 0, 255, 0, 0, 127, 0, 0}},
        map_case{hsv, 0, 1, {0, 0.5f, 1}, {255, 0, 0, 0, 255, 255, 255, 0, 0}},
        map_case{hot, 0, 1, {0.1875f, 0.375f, 0.75f, 1}, {127, 0, 0, 255, 0, 0, 255, 255, 0, 255, 255, 255}},
        map_case{red_yellow, 0, 1, {0.5f}, {255, 127, 0}},
        map_case{ndvi,
                 -1,
                 1,
                 {-1, 0, 0.1875f, 0.5f, 0.8125f, 1},
                 {0, 0, 0, 105, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 105, 0}},
        // NaN takes the bottom of the ramp, except that gray_inverted and ndvi start from black as well.
        map_case{gray, 0, 1, {float_nan}, {0, 0, 0}}, map_case{gray_inverted, 0, 1, {float_nan}, {0, 0, 0}},
        map_case{hot, 0, 1, {float_nan}, {0, 0, 0}}, map_case{ndvi, 0, 1, {float_nan}, {0, 0, 0}},
        map_case{red_yellow, 0, 1, {float_nan}, {255, 0, 0}}, map_case{hsv, 0, 1, {float_nan}, {255, 0, 0}},
        map_case{jet, 0, 1, {float_nan}, {127, 255, 127}},
        // An empty window: above is the top, below the bottom, the value itself as NaN.
        map_case{gray, 0.5f, 0.5f, {0.7f, 0.2f, 0.5f}, {255, 255, 255, 0, 0, 0, 0, 0, 0}},
        map_case{gray_inverted, 0.5f, 0.5f, {0.7f, 0.2f, 0.5f}, {0, 0, 0, 255, 255, 255, 0, 0, 0}},
        map_case{jet, 0.5f, 0.5f, {0.7f, 0.2f, 0.5f}, {127, 0, 0, 127, 255, 127, 127, 255, 127}},
        // A reversed window: max still takes the top.
        map_case{gray, 1, 0, {0, 1, 0.5f}, {255, 255, 255, 0, 0, 0, 127, 127, 127}}));

TEST(apply_colormap, integer_sources_subtract_the_minimum_rounded_into_their_type) {
    // The value 2 lies above the window and is clamped to the top, like 1.
    EXPECT_EQ(rendered<uint8_t>(gray, 0, 1, std::vector<uint8_t>{0, 1, 2}),
              (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 255}));
    // Rendered into uint16 so that the subtracted value shows; the divisor stays max − min.
    auto const gray16 = [](float min, float max, uint8_t value) {
        // Gray writes the same value to all three channels, so the first one is enough.
        return rendered<uint16_t>(gray, min, max, std::vector<uint8_t>{value}).front();
    };
    // The minimum 2.5 is rounded up to 3, and 5 / 10 of 65535 is 32767.5, cut to 32767.
    EXPECT_EQ(gray16(2.5f, 12.5f, 8), 32767);                                                      // (8 − 3) / 10
    // The divisor is the difference of the two floats, which need not be exactly 10, so the
    // expectation repeats that arithmetic.
    EXPECT_EQ(gray16(2.4f, 12.4f, 8), static_cast<uint16_t>((6.0f / (12.4f - 2.4f)) * 65535.0f));  // 8 − 2
    // A negative minimum saturates to 0 in uint8, while the divisor remains 6 - (-4) = 10.
    EXPECT_EQ(gray16(-4.0f, 6.0f, 5), 32767);                                                      // 5 − 0
    // The minimum saturates to 255 and the difference stays negative instead of wrapping: -55 /
    // -145 is about 0.379 of the range.
    EXPECT_EQ(gray16(300.0f, 155.0f, 200), static_cast<uint16_t>((-55.0f / -145.0f) * 65535.0f));  // 200 − 255
    // 50 - 100 must not wrap around in uint32: the pixel would turn white instead of black.
    EXPECT_EQ(rendered<uint8_t>(gray, 100, 200, std::vector<uint32_t>{50, 4294967295u}),
              (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
}

TEST(apply_colormap, destinations_are_scaled_to_their_type) {
    EXPECT_EQ(rendered<float>(gray, 0, 1, std::vector<float>{1}), std::vector<float>(3, 3.4028235e38f));
    // A double destination is scaled to the largest float, not to the largest double.
    EXPECT_EQ(rendered<double>(gray, 0, 1, std::vector<float>{1}), std::vector<double>(3, 3.4028235e38f));
    // 4294967295 has no exact float and the nearest one is 2^32, just past the type, so this also
    // checks that the top does not overflow to 0.
    EXPECT_EQ(rendered<uint32_t>(gray, 0, 1, std::vector<float>{1}), std::vector<uint32_t>(3, 4294967295u));
    EXPECT_EQ(rendered<uint16_t>(gray, 0, 1, std::vector<float>{1, 0.5f}),
              (std::vector<uint16_t>{65535, 65535, 65535, 32767, 32767, 32767}));
    // Colours that a map computes in double reach double destinations as float destinations hold them.
    std::vector<float> const values{0.2f, 0.55f, 0.9f, 0.3f};
    for (ColorMapType const type : {hsv, ndvi, jet}) {
        auto const floats = rendered<float>(type, -0.3f, 1.1f, values);
        auto const doubles = rendered<double>(type, -0.3f, 1.1f, values);
        EXPECT_EQ(doubles, std::vector<double>(floats.begin(), floats.end()));
    }
}

TEST(apply_colormap, an_image_without_pixels_is_left_alone) {
    device::trace_host_calls(true);
    // No rows here and no columns in the next call, which also selects its map by name.
    EXPECT_NO_THROW(apply_colormap(gpu_array<float>(0, 4, 1, {}), gpu_array<uint8_t>(0, 4, 3, {}), 0, 1, jet));
    EXPECT_NO_THROW(apply_colormap(gpu_array<float>(4, 0, 1, {}), gpu_array<uint8_t>(4, 0, 3, {}), 0, 1, "hot"));
    device::trace_host_calls(false);
    // With nothing to render, not even an empty launch is made.
    EXPECT_TRUE(device::traced_host_calls().empty());
}

TEST(apply_colormap, a_source_on_another_stream_is_waited_for_and_waits_in_turn) {
    cudaStream_t const from = new_stream(), work = new_stream();
    auto const source = gpu_column<float>({0.5f}, from);
    auto const destination = gpu_array<uint8_t>(1, 1, 3, {0, 0, 0}, work);
    // Done before tracing starts, to keep any device calls made here out of the list compared
    // below.
    on_device(*source);
    on_device(*destination);
    device::trace_host_calls(true);
    apply_colormap(source, destination, 0, 1, "red_yellow");
    device::trace_host_calls(false);
    // The first event makes the work wait until the source is ready. The second makes the source's
    // stream wait for the kernel, so that later work there cannot change the source while it is
    // being read.
    EXPECT_EQ(device::traced_host_calls(), (std::vector<traced_call>{{host_call::event_record, from},
                                                                     {host_call::stream_wait_event, work},
                                                                     {host_call::launch, work},
                                                                     {host_call::event_record, work},
                                                                     {host_call::stream_wait_event, from}}));
    EXPECT_EQ(values_of<uint8_t>(*destination), (std::vector<uint8_t>{255, 127, 0}));
}

TEST(apply_colormap, refusals_in_order_leave_the_destination_as_it_was) {
    // Gray would render 0.5 as 127, so any write to the destination's nines would show at the end.
    auto const source = gpu_array<float>(2, 3, 1, std::vector<float>(6, 0.5f));
    auto const destination = gpu_array<uint8_t>(2, 3, 3, std::vector<uint8_t>(18, 9));
    using argument = common::exception_invalid_argument;
    using type = common::exception_cast_error_dynamic;
    auto const source_text = "Invalid datatype encountered for source data in Apply Colormap operator!";
    auto const destination_text = "Invalid datatype encountered for destination data in Apply Colormap operator!";

    // Names must match exactly: neither case nor surrounding space is forgiven, and an empty name
    // is no default.
    for (char const* name : {"Gray", " gray", ""})
        expect_refused<argument>([&] { apply_colormap(source, destination, 0, 1, name); },
                                 "Apply Colormap got unknown colormap name!");
    auto const int16_source = gpu_array<int16_t>(2, 3, 1, std::vector<int16_t>(6));
    expect_refused<type>([&] { apply_colormap(int16_source, destination, 0, 1, gray); }, source_text);
    // A frozen array is refused like an unsupported type, even with its const cast away.
    expect_refused<type>(
        [&] { apply_colormap(std::const_pointer_cast<IGenericData>(source->freeze()), destination, 0, 1, gray); },
        source_text);
    // A null source gives the type error too, rather than a crash.
    expect_refused<type>([&] { apply_colormap(nullptr, destination, 0, 1, gray); }, source_text);
    auto const int16_destination = gpu_array<int16_t>(2, 3, 3, std::vector<int16_t>(18));
    expect_refused<type>([&] { apply_colormap(source, int16_destination, 0, 1, gray); }, destination_text);
    auto const three_channels = gpu_array<float>(2, 3, 3, std::vector<float>(18));
    auto const one_channel = gpu_array<uint8_t>(2, 3, 1, std::vector<uint8_t>(6));
    // Both channel counts are wrong here; the input's is reported first.
    expect_refused<argument>([&] { apply_colormap(three_channels, one_channel, 0, 1, gray); },
                             "Apply Colormap got input image with channel count != 1!");
    expect_refused<argument>(
        [&] { apply_colormap(source, gpu_array<uint8_t>(2, 3, 2, std::vector<uint8_t>(12)), 0, 1, gray); },
        "Apply Colormap got output image with channel count != 3!");
    // The same six pixels with the sides swapped, which a comparison of pixel counts alone would
    // accept.
    auto const tall = gpu_array<uint8_t>(3, 2, 3, std::vector<uint8_t>(18, 9));
    expect_refused<argument>([&] { apply_colormap(source, tall, 0, 1, gray); },
                             "Apply Colormap got input and output images with non-matching spatial dimensions!");
    auto const seven = static_cast<ColorMapType>(7);
    // The dimensions are checked before the map: with both wrong they are reported, and the
    // unknown map only once the shapes agree.
    expect_refused<argument>([&] { apply_colormap(source, tall, 0, 1, seven); },
                             "Apply Colormap got input and output images with non-matching spatial dimensions!");
    expect_refused<common::exception_enum_not_handled>([&] { apply_colormap(source, destination, 0, 1, seven); },
                                                       "Invalid/Unknown colormap type selected!");

    EXPECT_EQ(values_of<uint8_t>(*destination), std::vector<uint8_t>(18, 9));
    EXPECT_EQ(values_of<uint8_t>(*tall), std::vector<uint8_t>(18, 9));
}

// The window arithmetic as first written (nested selects), kept to hold the kernels to the same bits.
namespace earlier {

// NaN fails every ordered comparison, so it is caught first and becomes 0. A negative zero is not
// below 0 and passes through with its sign.
float unit(float value) { return value != value ? 0.0f : (value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value)); }

// A trapezoid: 0 up to -0.75, rising to 1 at -0.25, flat to 0.25, and back to 0 at 0.75. For
// example -0.5 gives 0.25 + 0.25 = 0.5.
float jet_ramp(float v) {
    float const rising = (v + 0.75f) + (v + 0.75f);
    float const falling = 1.0f - ((v - 0.25f) + (v - 0.25f));
    return v <= -0.75f ? 0.0f : (v <= -0.25f ? rising : (v <= 0.25f ? 1.0f : (v <= 0.75f ? falling : 0.0f)));
}

template <class D>
D store(float value) {
    if constexpr (std::is_same_v<D, float>) {
        return value;
    } else {
        // Written so that a NaN fails the comparison and becomes 0; with the cap below, the cast
        // to int32_t stays within 0 to 255.
        float const positive = value > 0.0f ? value : 0.0f;
        return static_cast<D>(static_cast<int32_t>(positive < 255.0f ? positive : 255.0f));
    }
}

// Float sources into uint8 (scaled to 255) or float (scaled to the largest float) destinations.
template <class D>
std::vector<D> rendered(ColorMapType type, float min, float max, std::vector<float> const& values) {
    float const k = std::is_same_v<D, float> ? 3.4028235e38f : 255.0f;
    std::vector<D> colours;
    for (float const value : values) {
        // An empty window divides by zero here; unit() then turns the infinities into 0 or 1 and
        // the NaN into 0.
        float const t = unit((value - min) / (max - min));
        if (type == gray) {
            colours.insert(colours.end(), 3, store<D>(t * k));
        } else {
            // The channels are one ramp shifted by half a window. At t = 0 the ramp is read at
            // -0.5, 0 and 0.5, which gives 0.5, 1 and 0.5, or 127, 255, 127 in uint8.
            colours.push_back(store<D>(jet_ramp(t - 0.5f) * k));
            colours.push_back(store<D>(jet_ramp(t) * k));
            colours.push_back(store<D>(jet_ramp(t + 0.5f) * k));
        }
    }
    return colours;
}

}  // namespace earlier

struct window {
    float min, max;
};

class same_colours_as_before : public ::testing::TestWithParam<window> {};

// Random bit patterns and values around the window, its ramp corners and the edges of float; the last pixels
// repeat the edges past any whole vector. Gray shows the clamp to [0, 1] itself (the sign of zero, NaN).
TEST_P(same_colours_as_before, for_jet_and_gray_into_uint8_and_float) {
    auto const [min, max] = GetParam();
    // Ordered bounds, because a reversed window has min above max.
    float const low = std::min(min, max), high = std::max(min, max), span = high - low;
    // From -3e38 to 3e38 the span exceeds the largest float and becomes infinite; widening the
    // range by it would leave no finite bounds to draw from.
    bool const finite = std::isfinite(span);
    // A finite window is widened by its own span on both sides, so [0, 1] draws from -1 to 2 and
    // values below, inside and above all occur.
    std::vector<float> const values =
        random_floats(100'003, finite ? low - span : low, finite ? high + span : high,
                      {min, max, low + 0.25f * span, low + 0.5f * span, low + 0.75f * span, 255.0f, 1.0f, -1.0f});
    for (ColorMapType const type : {jet, gray}) {
        SCOPED_TRACE(static_cast<int>(type));
        // The comparison is by bits, because == would accept zeros of different sign and reject
        // equal NaNs.
        EXPECT_TRUE(
            same_bits(rendered<uint8_t>(type, min, max, values), earlier::rendered<uint8_t>(type, min, max, values)));
        EXPECT_TRUE(
            same_bits(rendered<float>(type, min, max, values), earlier::rendered<float>(type, min, max, values)));
    }
}

// The usual window, a shifted one, an empty one (divisions by zero), a reversed one, and one whose span
// overflows to infinity.
INSTANTIATE_TEST_SUITE_P(windows, same_colours_as_before,
                         ::testing::Values(window{0, 1}, window{-0.3f, 1.1f}, window{0.5f, 0.5f}, window{1, 0},
                                           window{-3e38f, 3e38f}));

}  // namespace
}  // namespace vexlar::cuda::computation
