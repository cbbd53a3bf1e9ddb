/*
 * Exercises cudaReflectance, which turns a raw cube into reflectance in place: cube minus dark,
 * over white minus white-dark, with 10000 standing for as bright as the white. The one-pixel tests
 * build every array from plain numbers, call the function, and read the value back from the cube
 * and the flags from the info word. Larger arrays check that results land at the right pixel, that
 * unfit arrays are refused with an exact message, and which stream the work runs on. The
 * correction and the tolerance are not arguments but settings the function reads at each call, so
 * a test sets them before calling.
 */
#include "vexlar/baltora_processing/cudaReflectance.hpp"

#include "kernel_arrays.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexlar::cuda::baltora {
namespace {

using data::GenericData;
using data::IGenericData;
using data::MemoryFactory;
using kernel_tests::correction;
using kernel_tests::device_args;
using kernel_tests::filled;
using kernel_tests::message_of;
using kernel_tests::tolerance;
using u16 = std::uint16_t;

// The eight arrays of one call over one pixel of one channel.
struct one_pixel {
    // The call writes its results into these two, so value() and flags() are meaningful only after
    // run(); before that they return the inputs.
    std::shared_ptr<IGenericData> cube, info;
    std::shared_ptr<IGenericData const> dark, dark_info, white, white_info, white_dark, white_dark_info;

    void run(double dark_ratio = 1, double white_ratio = 1, double white_dark_ratio = 1) const {
        cudaReflectance(cube, info, dark, dark_info, white, white_info, white_dark, white_dark_info, dark_ratio,
                        white_ratio, white_dark_ratio, std::nullopt);
    }
    // The cast relies on pixel() building the cube with 16-bit elements whatever types the
    // references have; another element type would give a null pointer here.
    std::uint16_t value() const { return std::dynamic_pointer_cast<GenericData<std::uint16_t>>(cube)->at(0, 0, 0); }
    std::uint16_t flags() const { return std::dynamic_pointer_cast<GenericData<std::uint16_t>>(info)->at(0, 0, 0); }
};

// The three references may each be 8 or 16 bits wide, chosen by the argument's type, so callers
// pass typed values and not bare int literals. Info words default to 0, meaning no flag is set
// beforehand.
template <class TDark, class TWhite, class TWhiteDark>
one_pixel pixel(std::uint16_t cube, TDark dark, TWhite white, TWhiteDark white_dark,
                std::array<std::uint16_t, 4> infos = {}) {
    // The braces fill one_pixel in the order its members are declared: each data array is followed
    // by its info word. Reordering the members would silently swap arrays of the same type.
    return {filled<std::uint16_t>(1, 1, 1, cube),
            filled<std::uint16_t>(1, 1, 1, infos[0]),
            filled<TDark>(1, 1, 1, dark),
            filled<std::uint16_t>(1, 1, 1, infos[1]),
            filled<TWhite>(1, 1, 1, white),
            filled<std::uint16_t>(1, 1, 1, infos[2]),
            filled<TWhiteDark>(1, 1, 1, white_dark),
            filled<std::uint16_t>(1, 1, 1, infos[3])};
}

struct element_case {
    char const* name;
    std::uint16_t cube, dark, white, white_dark;
    std::array<std::uint16_t, 4> infos;  // cube, dark, white, white-dark
    std::uint16_t value, flags;
};

TEST(cuda_reflectance, computes_each_element_with_its_flags) {
    // Value is (cube - dark) * 10000 / (white - white_dark): 1200, 200, 2200, 200 give 1000 /
    // 2000, so 5000. Flag 8 marks a cube below the dark, 16 a white below the white-dark, 32 a
    // clamped result. Bit 0 of a reference's info moves to a bit of its own (dark 8, white 4,
    // white-dark 16) so that it can't be mistaken for the cube's bit 0; the other bits are ORed in
    // as they are. White info 3 therefore becomes 4 | 2 = 6.
    element_case const cases[] = {
        {"half the white", 1200, 200, 2200, 200, {}, 5000, 0},
        {"as bright as the white", 2200, 200, 2200, 200, {}, 10000, 0},
        {"clamped above 65535", 4000, 0, 100, 0, {}, 65535, 32},
        {"five below the dark", 95, 100, 2100, 100, {}, 0, 0},
        {"six below the dark", 94, 100, 2100, 100, {}, 0, 8},
        {"a difference above 32767 keeps its sign", 40000, 0, 50000, 0, {}, 8000, 0},
        {"white equal to white-dark", 1000, 100, 100, 100, {}, 0, 0},
        {"white ten below white-dark", 1000, 100, 90, 100, {}, 0, 16},
        {"over-illuminated dark", 1200, 200, 2200, 200, {0, 1, 0, 0}, 5000, 8},
        {"over-illuminated white with bit 1", 1200, 200, 2200, 200, {0, 0, 3, 0}, 5000, 6},
        {"over-illuminated white-dark", 1200, 200, 2200, 200, {0, 0, 0, 1}, 5000, 16},
        {"the cube's own bit 0 survives", 1200, 200, 2200, 200, {1, 0, 0, 0}, 5000, 1},
        {"other reference bits carried over", 1200, 200, 2200, 200, {0, 64, 2, 128}, 5000, 64 | 2 | 128},
    };
    for (element_case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh arrays are needed for each case, because the call overwrites the cube and adds to
        // the info word.
        one_pixel const p = pixel(c.cube, c.dark, c.white, c.white_dark, c.infos);
        p.run();
        EXPECT_EQ(p.value(), c.value);
        EXPECT_EQ(p.flags(), c.flags);
    }
}

// An 8-bit reference is multiplied by 16 before use: 10 becomes 160 and 135 becomes 2160. The cube
// of 2160 then gives 2000 / 2000, so 10000, whichever mix of widths is passed. A scale missed in
// one instance would change the value or set a flag.
TEST(cuda_reflectance, eight_bit_references_count_sixteen_fold_in_all_eight_instances) {
    // 160 counts are 10 in 8 bits, 2160 are 135.
    auto const expect = [](auto dark, auto white, auto white_dark) {
        one_pixel const p = pixel(2160, dark, white, white_dark);
        p.run();
        EXPECT_EQ(p.value(), 10000);
        EXPECT_EQ(p.flags(), 0);
    };
    // The fixed-width types matter here, since they select the template instance through pixel()'s
    // deduced parameters.
    std::uint8_t const d8 = 10, w8 = 135, k8 = 10;
    std::uint16_t const d16 = 160, w16 = 2160, k16 = 160;
    expect(d8, w8, k8);
    expect(d8, w8, k16);
    expect(d8, w16, k8);
    expect(d8, w16, k16);
    expect(d16, w8, k8);
    expect(d16, w8, k16);
    expect(d16, w16, k8);
    expect(d16, w16, k16);
}

// With the correction on, the dark and the white-dark are multiplied by their own ratios before
// they are subtracted, while the white ratio scales the white side of the division.
TEST(cuda_reflectance, scales_the_references_under_the_correction) {
    auto const on = correction(true);
    {
        SCOPED_TRACE("dark 101 at ratio 2 subtracts 202");
        one_pixel const p = pixel(1202, u16{101}, u16{2200}, u16{200});
        p.run(2, 1, 1);
        EXPECT_EQ(p.value(), 5000);
    }
    {
        // 53 * 1.9 is 100.7 and is cut to 100, so 1000 / 2000 gives 5000. Rounding up to 101 would
        // give 999 / 2000, which is 4995.
        SCOPED_TRACE("a product of 100.7 subtracts 100");
        one_pixel const p = pixel(1100, u16{53}, u16{2200}, u16{200});
        p.run(1.9, 1, 1);
        EXPECT_EQ(p.value(), 5000);
    }
    {
        // The white-dark becomes 200, and (2200 - 200) * 0.5 leaves 1000 under the cube's 1200 -
        // 200 = 1000, so the result is 10000.
        SCOPED_TRACE("white-dark 100 at ratio 2 and the white ratio 0.5");
        one_pixel const p = pixel(1200, u16{200}, u16{2200}, u16{100});
        p.run(1, 0.5, 2);
        EXPECT_EQ(p.value(), 10000);
    }
    {
        SCOPED_TRACE("the correction is read at every call");
        // Switched off while `on` is still in scope: the ratio 2 is now ignored, and 1202 - 101
        // leaves 1101 where the first block had 1000.
        auto const off = correction(false);
        one_pixel const p = pixel(1202, u16{101}, u16{2200}, u16{200});
        p.run(2, 1, 1);
        EXPECT_EQ(p.value(), 5505);  // 1101 / 2000
    }
}

TEST(cuda_reflectance, reads_the_tolerance_at_every_call) {
    // The three counts cover no slack, enough slack for a difference of -1, and a negative
    // setting.
    for (int const counts : {0, 5, -3}) {
        SCOPED_TRACE(counts);
        auto const scope = tolerance(counts);
        // Both differences are -1 here, cube against dark and white against white-dark, so one
        // call tests both flags: 8 | 16 at tolerance 0 or -3, none at 5.
        one_pixel const one_below = pixel(99, u16{100}, u16{99}, u16{100});
        one_below.run();
        EXPECT_EQ(one_below.flags(), counts < 1 ? 8 | 16 : 0);
        // Both differences are 0. The two sides part ways at a negative tolerance: the dark flag
        // still needs a real underflow and stays clear, while the white flag is set.
        one_pixel const level = pixel(100, u16{100}, u16{100}, u16{100});
        level.run();
        EXPECT_EQ(level.flags(), counts < 0 ? 16 : 0) << "a white difference of 0 is below any negative tolerance";
    }
}

// Values and flags land at their own pixel and channel, and the info word is written without channels too.
TEST(cuda_reflectance, works_pixel_by_pixel_over_all_channels) {
    // The three extents all differ, so mixing up rows, columns or channels when computing an index
    // shows in the results.
    std::uint64_t const rows = 3, columns = 4, channels = 5;
    auto const cube = filled<std::uint16_t>(rows, columns, channels, 0);
    // With dark 200 and white minus white-dark 1000, an element ends at (e % 7) * 1000. The period
    // 7 shares no factor with 4 columns or 5 channels, so neighbouring pixels and channels hold
    // different values.
    for (std::uint64_t e = 0; e < rows * columns * channels; ++e) cube->get_data()[e] = 200 + (e % 7) * 100;
    auto const info = filled<std::uint16_t>(rows, columns, 1, 0);
    auto const dark = filled<std::uint16_t>(rows, columns, channels, 200);
    // This element has e = (2 * 4 + 1) * 5 + 3 = 48, and 48 % 7 = 6, so the cube holds 800 there.
    // Only this channel becomes 0, but the flag goes to the whole pixel.
    dark->at(2, 1, 3) = 900;  // 100 above the cube there
    auto const dark_info = filled<std::uint16_t>(rows, columns, 1, 0);
    // A flag that comes from the dark's info word alone: the pixel gets 8 while its values stay as
    // computed.
    dark_info->at(1, 3, 0) = 1;
    cudaReflectance(cube, info, dark, dark_info, filled<std::uint16_t>(rows, columns, channels, 1200),
                    filled<std::uint16_t>(rows, columns, 1, 0), filled<std::uint16_t>(rows, columns, channels, 200),
                    filled<std::uint16_t>(rows, columns, 1, 0), 1, 1, 1, std::nullopt);
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < columns; ++c) {
            bool const below_dark = r == 2 && c == 1;
            for (std::uint64_t k = 0; k < channels; ++k) {
                std::uint64_t const e = (r * columns + c) * channels + k;
                std::uint16_t const expected = below_dark && k == 3 ? 0 : (e % 7) * 1000;
                EXPECT_EQ(cube->at(r, c, k), expected) << r << "/" << c << "/" << k;
            }
            EXPECT_EQ(info->at(r, c, 0), below_dark || (r == 1 && c == 3) ? 8 : 0) << r << "/" << c;
        }

    // With zero channels there is no element to compute, yet the dark info's bit 0 must still
    // reach the output as 8. The info step therefore can't depend on the loop over channels.
    auto const no_channels = filled<std::uint16_t>(2, 2, 0, 0);
    auto const flags = filled<std::uint16_t>(2, 2, 1, 0);
    cudaReflectance(no_channels, flags, filled<std::uint16_t>(2, 2, 0, 0), filled<std::uint16_t>(2, 2, 1, 1),
                    filled<std::uint16_t>(2, 2, 0, 0), filled<std::uint16_t>(2, 2, 1, 0),
                    filled<std::uint16_t>(2, 2, 0, 0), filled<std::uint16_t>(2, 2, 1, 0), 1, 1, 1, std::nullopt);
    EXPECT_EQ(flags->at(1, 1, 0), 8);
}

// One call's arrays, of which a case replaces one.
struct arrays {
    // The order is that of the arguments: cube, info, dark, dark info, white, white info,
    // white-dark, white-dark info. Even indices are 2 x 3 x 4 data arrays and odd ones 2 x 3 x 1
    // info layers; the tests below rely on this parity.
    std::vector<std::shared_ptr<IGenericData const>> all{
        filled<std::uint16_t>(2, 3, 4, 1200), filled<std::uint16_t>(2, 3, 1, 0),    filled<std::uint16_t>(2, 3, 4, 200),
        filled<std::uint16_t>(2, 3, 1, 0),    filled<std::uint16_t>(2, 3, 4, 2200), filled<std::uint16_t>(2, 3, 1, 0),
        filled<std::uint16_t>(2, 3, 4, 200),  filled<std::uint16_t>(2, 3, 1, 0)};

    // The vector holds pointers to const so that one list fits all eight. The casts restore the
    // writable pointers the two outputs need, which also lets a frozen array get as far as the
    // function's own check.
    void call() const {
        cudaReflectance(std::const_pointer_cast<IGenericData>(all[0]), std::const_pointer_cast<IGenericData>(all[1]),
                        all[2], all[3], all[4], all[5], all[6], all[7], 1, 1, 1, std::nullopt);
    }
    std::string refusal() const {
        return message_of([this] { call(); });
    }
};

TEST(cuda_reflectance, refuses_each_array_of_another_element_type_in_order) {
    char const* const messages[] = {"invalid cube pixelformat (cudaReflectance)",
                                    "invalid info pixelformat (cudaReflectance)",
                                    "invalid dark cube pixelformat (cudaReflectance)",
                                    "invalid dark info pixelformat (cudaReflectance)",
                                    "invalid white cube pixelformat (cudaReflectance)",
                                    "invalid white info pixelformat (cudaReflectance)",
                                    "invalid white_dark cube pixelformat (cudaReflectance)",
                                    "invalid white_dark info pixelformat (cudaReflectance)"};
    for (std::size_t index = 0; index < 8; ++index) {
        SCOPED_TRACE(messages[index]);
        arrays wrong;
        // The shape stays right and only the element type is wrong, so the message can only come
        // from the type check of this array.
        wrong.all[index] = filled<float>(2, 3, index % 2 == 0 ? 4 : 1, 0);
        EXPECT_EQ(wrong.refusal(), messages[index]);
        wrong.all[index] = nullptr;
        EXPECT_EQ(wrong.refusal(), messages[index]) << "a missing array";
        // Only the cube and the info are written, so only they must be writable. A frozen one is
        // refused with the same message as a wrong type.
        if (index < 2) {
            wrong.all[index] = filled<std::uint16_t>(2, 3, index == 0 ? 4 : 1, 0)->freeze();
            EXPECT_EQ(wrong.refusal(), messages[index]) << "a read-only output";
        }
    }
    // Eight bits are accepted for a reference's data but not for its info words.
    arrays eight_bit_info;
    eight_bit_info.all[3] = filled<std::uint8_t>(2, 3, 1, 0);
    EXPECT_EQ(eight_bit_info.refusal(), messages[3]);
}

TEST(cuda_reflectance, refuses_other_shapes_leaving_cube_and_info_untouched) {
    struct shape_case {
        std::size_t index;
        std::uint64_t rows, columns, channels;
        char const* message;
    };
    shape_case const cases[] = {
        {1, 2, 3, 2, "info is not a single-channel layer of the cube's rows and columns (cudaReflectance)"},
        {1, 3, 3, 1, "info is not a single-channel layer of the cube's rows and columns (cudaReflectance)"},
        {2, 2, 3, 5, "dark cube shape differs from cube (cudaReflectance)"},
        {3, 2, 4, 1, "dark info shape differs from info (cudaReflectance)"},
        {4, 1, 3, 4, "white cube shape differs from cube (cudaReflectance)"},
        {5, 2, 3, 2, "white info shape differs from info (cudaReflectance)"},
        {6, 2, 2, 4, "white_dark cube shape differs from cube (cudaReflectance)"},
        {7, 1, 1, 1, "white_dark info shape differs from info (cudaReflectance)"},
    };
    for (shape_case const& c : cases) {
        SCOPED_TRACE(c.message);
        arrays wrong;
        wrong.all[c.index] = filled<std::uint16_t>(c.rows, c.columns, c.channels, 7);
        // Index 0 is never replaced in these cases and replacements stay 16-bit, so both casts
        // succeed.
        auto const cube = std::dynamic_pointer_cast<GenericData<std::uint16_t> const>(wrong.all[0]);
        auto const info = std::dynamic_pointer_cast<GenericData<std::uint16_t> const>(wrong.all[1]);
        cv::Mat const cube_before = cube->getMatCopy(), info_before = info->getMatCopy();
        EXPECT_EQ(wrong.refusal(), c.message);
        // The infinity norm is the largest absolute difference, so 0 means that every element is
        // unchanged.
        EXPECT_EQ(cv::norm(cube->getMatCopy(), cube_before, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(info->getMatCopy(), info_before, cv::NORM_INF), 0.0);
    }
    arrays other_layout;
    // Same extents and element type as a valid dark, differing only in element order, so the
    // layout check has to catch it.
    other_layout.all[2] =
        GenericData<std::uint16_t>::create(2, 3, 4, device_args(), false, data::MemoryLayout::channels_rows_columns);
    EXPECT_EQ(other_layout.refusal(), "array layout is not channel-interleaved (cudaReflectance)");
}

TEST(cuda_reflectance, needs_the_device_side_of_every_array) {
    arrays host;
    // Type and shape are right, so the call gets past those checks and fails only when it asks for
    // the device pointer.
    host.all[4] = filled<std::uint16_t>(2, 3, 4, 2200, MemoryFactory::host_args());
    try {
        host.call();
        ADD_FAILURE() << "no exception";
    } catch (common::exception_implementation_error const& error) {
        EXPECT_EQ(get_msgid(error.message), "MemoryHostTyped has no device pointer to get!");
    }
}

// On the cube's stream (or the given one); the info's stream waits for it through one event.
TEST(cuda_reflectance, orders_the_info_stream_after_the_launch_with_one_event) {
    device::stream_t first = nullptr, second = nullptr;
    ASSERT_EQ(device::stream_create(&first), device::success);
    ASSERT_EQ(device::stream_create(&second), device::success);
    using device::host_call;
    using trace = std::vector<device::traced_call>;
    struct stream_case {
        device::stream_t info_stream;
        std::optional<device::stream_t> given;
        trace expected;
    };
    // When the info's stream is the launch stream, order on that stream is enough and no event is
    // used. Otherwise the event is recorded after the launch and the other stream waits for it;
    // recorded earlier, it would not cover the kernel. In the last case `first` is also the cube's
    // stream, so the one wait covers both outputs.
    stream_case const cases[] = {
        {first, std::nullopt, trace{{host_call::launch, first}}},
        {second, std::nullopt,
         trace{{host_call::launch, first}, {host_call::event_record, first}, {host_call::stream_wait_event, second}}},
        {first, second,
         trace{{host_call::launch, second}, {host_call::event_record, second}, {host_call::stream_wait_event, first}}},
    };
    for (stream_case const& c : cases) {
        auto const cube = filled<std::uint16_t>(2, 3, 4, 1200, device_args(first));
        auto const info = filled<std::uint16_t>(2, 3, 1, 0, device_args(c.info_stream));
        std::vector<std::shared_ptr<IGenericData const>> references;
        for (std::uint16_t value : {200, 0, 2200, 0, 200, 0}) {
            references.push_back(filled<std::uint16_t>(2, 3, references.size() % 2 == 0 ? 4 : 1, value));
            references.back()->getMemory()->get_const_device();  // uploaded before tracing
        }
        // Asking for the device pointers now keeps any upload of the filled values out of the
        // trace, which is compared call by call.
        cube->getMemory()->get_mutable_device();
        info->getMemory()->get_mutable_device();
        device::trace_host_calls(true);
        cudaReflectance(cube, info, references[0], references[1], references[2], references[3], references[4],
                        references[5], 1, 1, 1, c.given);
        device::trace_host_calls(false);
        EXPECT_EQ(device::traced_host_calls(), c.expected);
        // Read only after tracing has ended: (1200 - 200) / (2200 - 200) gives 5000, which shows
        // that the kernel ran on the chosen stream.
        EXPECT_EQ(cube->at(1, 2, 3), 5000);
    }
    // The arrays that use these streams are local to the loop body, so they are gone before the
    // streams are destroyed.
    EXPECT_EQ(device::stream_destroy(first), device::success);
    EXPECT_EQ(device::stream_destroy(second), device::success);
}

}  // namespace
}  // namespace vexlar::cuda::baltora
