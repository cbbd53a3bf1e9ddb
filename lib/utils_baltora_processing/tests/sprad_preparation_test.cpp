/*
 * Checks the radiance preparation, (raw less dark) over (white less sprad dark) times a scale, on
 * its host and CUDA implementations. A parameterised suite runs the same cases on both: frames
 * builds nine constant arrays in the path's memory, run passes them to that path's function, and
 * value and flags read the two outputs back. Outputs start at 7, so a refused call can be seen to
 * have written nothing. Further tests compare the two paths on random frames, try the host's split
 * into ranges under different thread settings, and check which stream the CUDA launch goes to.
 */
#include "vexlar/baltora_common/sprad_preparation.hpp"
#include "vexlar/baltora_processing/cudaPrepareSprad.hpp"

#include "kernel_arrays.hpp"

#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vexlar::baltora_common {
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

enum class path { host, cuda };

MemoryFactory::FactoryArgs args_for(path p) { return p == path::host ? MemoryFactory::host_args() : device_args(); }

// The nine arrays of one preparation, in argument order.
struct preparation {
    // Tests replace arrays by index: 0 prepared frame, 1 prepared info, 2 raw, 3 dark, 4 dark
    // info, 5 white, 6 white info, 7 sprad dark, 8 sprad dark info. Indices 0 and 1 are the
    // outputs, the rest are inputs.
    std::array<std::shared_ptr<IGenericData const>, 9> all;

    // Constness here covers only the pointers: a const preparation still has its first two arrays
    // written.
    void run(path p, double dark_factor, double scale) const {
        // The array stores pointers to const, while both functions write the first two arguments.
        // The cast passes a null pointer through as null, which the test of missing arrays relies
        // on.
        auto const prepared = std::const_pointer_cast<IGenericData>(all[0]);
        auto const prepared_info = std::const_pointer_cast<IGenericData>(all[1]);
        if (p == path::host)
            hostPrepareSprad(prepared, prepared_info, all[2], all[3], all[4], all[5], all[6], all[7], all[8],
                             dark_factor, scale);
        else
            cuda::baltora::cudaPrepareSprad(prepared, prepared_info, all[2], all[3], all[4], all[5], all[6], all[7],
                                            all[8], dark_factor, scale, std::nullopt);
    }
    // Needs array 0 to hold float elements; for another type the cast gives null, which is then
    // dereferenced. Tests that replace an output therefore do not read it.
    float value(std::uint64_t row = 0, std::uint64_t column = 0) const {
        return std::dynamic_pointer_cast<GenericData<float> const>(all[0])->at(row, column, 0);
    }
    std::uint16_t flags(std::uint64_t row = 0, std::uint64_t column = 0) const {
        return std::dynamic_pointer_cast<GenericData<std::uint16_t> const>(all[1])->at(row, column, 0);
    }
};

// A frame of rows × columns (one channel) in the path's memory, every element given; outputs hold 7.
template <class Raw, class Dark, class Sprad>
preparation frames(path p, std::uint64_t rows, std::uint64_t columns, Raw raw, Dark dark, Sprad white, Sprad sprad_dark,
                   std::uint16_t dark_info = 0) {
    // White and sprad dark share one template type, so a call cannot mix their element types; a
    // test that wants a mixture replaces one array afterwards. Both sprad info arrays are filled
    // with 0.
    auto const args = args_for(p);
    return {{filled<float>(rows, columns, 1, 7.0f, args), filled<std::uint16_t>(rows, columns, 1, 7, args),
             filled<Raw>(rows, columns, 1, raw, args), filled<Dark>(rows, columns, 1, dark, args),
             filled<std::uint16_t>(rows, columns, 1, dark_info, args), filled<Sprad>(rows, columns, 1, white, args),
             filled<std::uint16_t>(rows, columns, 1, 0, args), filled<Sprad>(rows, columns, 1, sprad_dark, args),
             filled<std::uint16_t>(rows, columns, 1, 0, args)}};
}

// Both paths are expected to refuse with the same text, ending in the name of the function that
// refused.
char const* suffix(path p) { return p == path::host ? " (hostPrepareSprad)" : " (cudaPrepareSprad)"; }

class sprad_preparation : public ::testing::TestWithParam<path> {};

// The generator names each instance after its path, so a failure shows which implementation it
// came from.
INSTANTIATE_TEST_SUITE_P(both, sprad_preparation, ::testing::Values(path::host, path::cuda),
                         [](auto const& info) { return info.param == path::host ? "host" : "cuda"; });

// One single-element preparation with its expected result; correct switches the correction under
// which dark_factor takes effect.
struct element_case {
    char const* name;
    std::uint16_t raw, dark, white, sprad_dark, dark_info;
    bool correct;
    double dark_factor, scale;
    float value;
    std::uint16_t flags;
};

TEST_P(sprad_preparation, prepares_each_element_with_its_flags) {
    // The base case is (1000 - 200) / (2100 - 100) = 0.4. The factor 0.5 changes it only under the
    // correction, where 1000 - 0.5 * 200 = 900 gives 0.45. A raw value below its dark is clamped
    // to 0, and flag 8 appears at six below but not at three. Bit 1 of the dark info turns into
    // flag 8, whereas 6 passes through unchanged. A source difference of zero or less gives 0
    // rather than a division. 40000 / 50000 = 0.8 would fail if differences were held in signed 16
    // bits.
    element_case const cases[] = {
        {"scale 1", 1000, 200, 2100, 100, 0, false, 1, 1, 0.4f, 0},
        {"scale 2", 1000, 200, 2100, 100, 0, false, 1, 2, 0.8f, 0},
        {"dark factor without the correction", 1000, 200, 2100, 100, 0, false, 0.5, 1, 0.4f, 0},
        {"dark factor 0.5 under the correction", 1000, 200, 2100, 100, 0, true, 0.5, 1, 900.0f * (1.0f / 2000.0f), 0},
        {"three below the dark", 97, 100, 2100, 100, 0, false, 1, 1, 0.0f, 0},
        {"six below the dark", 94, 100, 2100, 100, 0, false, 1, 1, 0.0f, 8},
        {"over-illuminated dark", 1000, 200, 2100, 100, 1, false, 1, 1, 0.4f, 8},
        {"other dark bits carried over", 1000, 200, 2100, 100, 6, false, 1, 1, 0.4f, 6},
        {"source equal to its dark", 1000, 200, 100, 100, 0, false, 1, 1, 0.0f, 0},
        {"source below its dark", 1000, 200, 90, 100, 0, false, 1, 1, 0.0f, 0},
        {"16-bit differences above 32767", 40000, 0, 50000, 0, 0, false, 1, 1, 0.8f, 0},
    };
    for (element_case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The named local keeps the setting's scope object alive until the end of the iteration;
        // as a discarded temporary it would be gone before run is called.
        auto const scope = correction(c.correct);
        preparation const p = frames(GetParam(), 1, 1, c.raw, c.dark, c.white, c.sprad_dark, c.dark_info);
        p.run(GetParam(), c.dark_factor, c.scale);
        EXPECT_FLOAT_EQ(p.value(), c.value);
        EXPECT_EQ(p.flags(), c.flags);
    }
}

TEST_P(sprad_preparation, reads_the_tolerance_at_every_call) {
    // The tolerance changes between calls within one process, so a value remembered from the first
    // call would fail a later round.
    for (int const counts : {0, 5, -3}) {
        SCOPED_TRACE(counts);
        auto const scope = tolerance(counts);
        // Raw is one count under its dark: flagged at tolerances 0 and -3, accepted at 5. The u16
        // braces make the template deduce 16-bit frames instead of int.
        preparation const one_below = frames(GetParam(), 1, 1, u16{99}, u16{100}, u16{2100}, u16{100});
        one_below.run(GetParam(), 1, 1);
        EXPECT_EQ(one_below.flags(), counts < 1 ? 8 : 0);
        // With a tolerance of -3 a bare comparison of the shortfall with the tolerance would flag
        // a difference of 0 too; this expects no flag.
        preparation const level = frames(GetParam(), 1, 1, u16{100}, u16{100}, u16{2100}, u16{100});
        level.run(GetParam(), 1, 1);
        EXPECT_EQ(level.flags(), 0) << "only a negative difference is flagged";
    }
}

// Raw 1600 less dark 480 over a source difference of 1120, whichever frames are 8-bit.
TEST_P(sprad_preparation, eight_bit_frames_count_sixteen_fold_in_all_eight_instances) {
    // The generic lambda takes its element types from the arguments, so each call below exercises
    // a different kernel instance.
    auto const expect = [&](auto raw, auto dark, auto white, auto sprad_dark) {
        preparation const p = frames(GetParam(), 1, 1, raw, dark, white, sprad_dark);
        p.run(GetParam(), 1, 1);
        EXPECT_FLOAT_EQ(p.value(), 1.0f);
        EXPECT_EQ(p.flags(), 0);
    };
    // The 8-bit values are the 16-bit ones divided by 16: 100 * 16 = 1600, 30 * 16 = 480, 140 * 16
    // = 2240 and 70 * 16 = 1120. Each combination must therefore give (1600 - 480) / (2240 - 1120)
    // = 1.
    std::uint8_t const raw8 = 100, dark8 = 30, white8 = 140, sprad_dark8 = 70;
    std::uint16_t const raw16 = 1600, dark16 = 480, white16 = 2240, sprad_dark16 = 1120;
    expect(raw8, dark8, white8, sprad_dark8);
    expect(raw8, dark8, white16, sprad_dark16);
    expect(raw8, dark16, white8, sprad_dark8);
    expect(raw8, dark16, white16, sprad_dark16);
    expect(raw16, dark8, white8, sprad_dark8);
    expect(raw16, dark8, white16, sprad_dark16);
    expect(raw16, dark16, white8, sprad_dark8);
    expect(raw16, dark16, white16, sprad_dark16);

    // An 8-bit raw 100 against a 16-bit dark 600: 1000 before the division.
    preparation const p =
        frames(GetParam(), 1, 1, std::uint8_t{100}, std::uint16_t{600}, std::uint16_t{1100}, std::uint16_t{100});
    // The raw value is widened before the subtraction: 100 * 16 - 600 = 1000, over 1100 - 100 =
    // 1000. Subtracting first would give a negative difference and a result of 0.
    p.run(GetParam(), 1, 1);
    EXPECT_FLOAT_EQ(p.value(), 1.0f);
}

// The arrays untouched by a refusal.
void expect_outputs_untouched(preparation const& p) {
    for (std::uint64_t r = 0; r < 2; ++r)
        for (std::uint64_t c = 0; c < 3; ++c) {
            EXPECT_EQ(p.value(r, c), 7.0f);
            EXPECT_EQ(p.flags(r, c), 7);
        }
}

TEST_P(sprad_preparation, refuses_each_array_of_another_element_type_in_order) {
    std::string const names[] = {"processed raw",    "processed info", "raw",
                                 "dark raw",         "dark info",      "sprad white raw",
                                 "sprad white info", "sprad dark raw", "sprad dark info"};
    auto const base = [&] {
        return frames(GetParam(), 2, 3, std::uint16_t{1000}, std::uint16_t{200}, std::uint16_t{2100},
                      std::uint16_t{100});
    };
    for (std::size_t index = 0; index < 9; ++index) {
        std::string const expected = "invalid " + names[index] + " pixelformat" + suffix(GetParam());
        SCOPED_TRACE(expected);
        preparation wrong = base();
        // None of the nine arguments accepts double, so the same replacement is wrong at every
        // index.
        wrong.all[index] = filled<double>(2, 3, 1, 0, args_for(GetParam()));
        EXPECT_EQ(message_of([&] { wrong.run(GetParam(), 1, 1); }), expected);
        // For index 0 or 1 the replaced array is itself an output, so there is no original content
        // to compare.
        if (index >= 2) expect_outputs_untouched(wrong);
        // A null pointer must give the same message as a wrong element type, not a crash.
        wrong.all[index] = nullptr;
        EXPECT_EQ(message_of([&] { wrong.run(GetParam(), 1, 1); }), expected) << "a missing array";
    }
    preparation mixed = base();
    // White becomes 8-bit while sprad dark stays 16-bit. Each type is accepted alone, so only the
    // comparison between the two can refuse this.
    mixed.all[5] = filled<std::uint8_t>(2, 3, 1, 100, args_for(GetParam()));
    EXPECT_EQ(message_of([&] { mixed.run(GetParam(), 1, 1); }),
              std::string("sprad refrences pixelformats not equal") + suffix(GetParam()));
    expect_outputs_untouched(mixed);
}

TEST_P(sprad_preparation, refuses_arrays_of_another_shape_leaving_the_outputs_untouched) {
    std::string const names[] = {
        "processed info", "raw", "dark raw", "dark info", "sprad white raw", "sprad white info", "sprad dark raw",
        "sprad dark info"};
    auto const base = [&] {
        return frames(GetParam(), 2, 3, std::uint16_t{1000}, std::uint16_t{200}, std::uint16_t{2100},
                      std::uint16_t{100});
    };
    // Starts at 1 because array 0 is the reference for the shape; names is therefore read at index
    // - 1.
    for (std::size_t index = 1; index < 9; ++index) {
        std::string const expected =
            names[index - 1] + " shape or layout differs from processed raw" + suffix(GetParam());
        SCOPED_TRACE(expected);
        // The replacements keep 16-bit elements, which all eight arrays accept, so the type check
        // passes and the shape check is what refuses.
        preparation wrong = base();
        // One row more, or two channels.
        wrong.all[index] = index % 2 == 0 ? filled<std::uint16_t>(2, 3, 2, 100, args_for(GetParam()))
                                          : filled<std::uint16_t>(3, 3, 1, 100, args_for(GetParam()));
        EXPECT_EQ(message_of([&] { wrong.run(GetParam(), 1, 1); }), expected);
        // At index 1 the info output itself was replaced and no longer holds the 7s.
        if (index != 1) expect_outputs_untouched(wrong);
    }
    preparation other_layout = base();
    // Rows, columns and channels agree with the other arrays here; the memory layout alone has to
    // cause the refusal.
    other_layout.all[2] = GenericData<std::uint16_t>::create(2, 3, 1, args_for(GetParam()), false,
                                                             data::MemoryLayout::columns_rows_channels);
    EXPECT_EQ(message_of([&] { other_layout.run(GetParam(), 1, 1); }),
              std::string("raw shape or layout differs from processed raw") + suffix(GetParam()));
    expect_outputs_untouched(other_layout);
}

// Random frames of every element-type combination: both paths write the same prepared frame and info.
TEST(sprad_preparation_paths, give_the_same_prepared_frame_and_info) {
    std::mt19937 random(11);
    // The first argument serves only to deduce the element type; its value is ignored.
    auto const random_frame = [&]<class T>(T, path p, int limit) {
        auto array = filled<T>(37, 53, 1, 0, args_for(p));
        std::uniform_int_distribution<int> values(0, limit);
        for (std::uint64_t i = 0; i < array->length(); ++i) array->get_data()[i] = static_cast<T>(values(random));
        return array;
    };
    for (bool const correct : {false, true}) {
        auto const scope = correction(correct);
        for (int combination = 0; combination < 8; ++combination) {
            SCOPED_TRACE(combination);
            std::array<preparation, 2> runs;
            // Drawn once per combination and set again for each path, so both get identical
            // inputs. The frames must be filled in the same order on both paths, since they share
            // one generator.
            std::uint32_t const seed = random();
            for (path const p : {path::host, path::cuda}) {
                random.seed(seed);
                auto const frame_of = [&](bool eight_bit, int limit) -> std::shared_ptr<IGenericData const> {
                    // The limit is capped at 255 so that the cast to 8 bits does not wrap the
                    // drawn values.
                    if (eight_bit) return random_frame(std::uint8_t{}, p, std::min(limit, 255));
                    return random_frame(std::uint16_t{}, p, limit);
                };
                preparation& run = runs[p == path::host ? 0 : 1];
                run.all[0] = filled<float>(37, 53, 1, 7.0f, args_for(p));
                run.all[1] = filled<std::uint16_t>(37, 53, 1, 7, args_for(p));
                // The combination's bits choose the 8-bit frames: 4 for raw, 2 for dark, 1 for
                // white and sprad dark together, as those two must match. Combination 5, for
                // example, has an 8-bit raw, a 16-bit dark and 8-bit sources.
                run.all[2] = frame_of(combination & 4, 4095);
                run.all[3] = frame_of(combination & 2, 600);
                run.all[4] = random_frame(std::uint16_t{}, p, 7);
                run.all[5] = frame_of(combination & 1, 4095);
                run.all[6] = filled<std::uint16_t>(37, 53, 1, 0, args_for(p));
                run.all[7] = frame_of(combination & 1, 2000);
                run.all[8] = filled<std::uint16_t>(37, 53, 1, 0, args_for(p));
                run.run(p, 1.5, 0.75);
            }
            cv::Mat const host_frame = runs[0].all[0]->getMatCopy(), cuda_frame = runs[1].all[0]->getMatCopy();
            // Equality is exact, without a tolerance, so the two paths must round alike. The next
            // check keeps two all-zero frames from passing as agreement.
            EXPECT_EQ(cv::countNonZero(host_frame != cuda_frame), 0);
            EXPECT_GT(cv::countNonZero(host_frame), 0);
            EXPECT_EQ(cv::countNonZero(runs[0].all[1]->getMatCopy() != runs[1].all[1]->getMatCopy()), 0);
        }
    }
}

// Every element of a frame of `count` elements, each with its own raw value, is prepared.
void expect_every_element_prepared(std::uint64_t count) {
    // The raw 0 is a placeholder, overwritten element by element below.
    preparation p =
        frames(path::host, 1, count, std::uint16_t{0}, std::uint16_t{100}, std::uint16_t{1100}, std::uint16_t{100});
    auto const raw = std::const_pointer_cast<GenericData<std::uint16_t>>(
        std::dynamic_pointer_cast<GenericData<std::uint16_t> const>(p.all[2]));
    // Less the dark of 100 this leaves 10 * (i + 1), over a source difference of 1000: 0.01 for
    // the first element, 0.10 for the tenth. Distinct values reveal an element that was skipped or
    // written to the wrong place.
    for (std::uint64_t i = 0; i < count; ++i) raw->at(0, i, 0) = static_cast<std::uint16_t>(100 + 10 * (i + 1));
    p.run(path::host, 1, 1);
    for (std::uint64_t i = 0; i < count; ++i) EXPECT_FLOAT_EQ(p.value(0, i), 0.01f * static_cast<float>(i + 1)) << i;
}

TEST(host_prepare_sprad, splits_ten_elements_into_eight_ranges) {
    // Ten elements do not divide evenly by eight, and three are fewer than the ranges; neither may
    // lose an element. The settings file is named before the first preparation of the new process.
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory const settings("sprad_eight_ranges", {{"processing_thread_count", "8"}});
        common::settings_file::instance(settings.path.string());
        expect_every_element_prepared(10);
        expect_every_element_prepared(3);
    });
}

TEST(host_prepare_sprad, a_range_count_below_one_gives_one_range) {
    for (char const* count : {"0", "-3"}) {
        SCOPED_TRACE(count);
        HSPEX_IN_FRESH_PROCESS({
            hspex_test::settings_directory const settings(std::string("sprad_ranges_") + count,
                                                          {{"processing_thread_count", count}});
            common::settings_file::instance(settings.path.string());
            expect_every_element_prepared(10);
        });
    }
}

// On the given stream, else the prepared frame's; nothing else is queued and no stream waits.
TEST(cuda_prepare_sprad, queues_one_launch_on_its_stream) {
    device::stream_t first = nullptr, second = nullptr;
    ASSERT_EQ(device::stream_create(&first), device::success);
    ASSERT_EQ(device::stream_create(&second), device::success);
    using device::host_call;
    // Without a given stream the launch must go to first, the stream the prepared frame was
    // created on; with second given, that one takes precedence.
    for (std::optional<device::stream_t> const given : {std::optional<device::stream_t>{}, std::optional{second}}) {
        preparation p =
            frames(path::cuda, 2, 3, std::uint16_t{1000}, std::uint16_t{200}, std::uint16_t{2100}, std::uint16_t{100});
        auto const prepared = filled<float>(2, 3, 1, 7.0f, device_args(first));
        p.all[0] = prepared;
        // Device memory is requested for every array before tracing starts, mutable for the
        // outputs and const for the inputs, so that work caused by these requests stays out of the
        // trace.
        for (auto const& array : p.all) {
            if (array == p.all[0] || array == p.all[1])
                std::const_pointer_cast<IGenericData>(array)->getMemory()->get_mutable_device();
            else
                array->getMemory()->get_const_device();
        }
        device::trace_host_calls(true);
        cuda::baltora::cudaPrepareSprad(prepared, std::const_pointer_cast<IGenericData>(p.all[1]), p.all[2], p.all[3],
                                        p.all[4], p.all[5], p.all[6], p.all[7], p.all[8], 1, 1, given);
        // Tracing stops before the result is read, so the trace covers the preparation call alone.
        device::trace_host_calls(false);
        EXPECT_EQ(device::traced_host_calls(),
                  (std::vector<device::traced_call>{{host_call::launch, given.value_or(first)}}));
        EXPECT_FLOAT_EQ(p.value(1, 2), 0.4f);
    }
    // The arrays were local to the loop body, so those using these streams are released before the
    // streams are destroyed.
    EXPECT_EQ(device::stream_destroy(first), device::success);
    EXPECT_EQ(device::stream_destroy(second), device::success);
}

}  // namespace
}  // namespace vexlar::baltora_common
