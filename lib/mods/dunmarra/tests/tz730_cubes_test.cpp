// The four modes of the Dunmarra module: the readout's cube in each, the references' flags, and the refusals.
#include "vexlar/mods/dunmarra/tz730.hpp"

#include "tz730_fixture.hpp"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/StringData.h"

#include "hspex_test/gate.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vexlar::mods::dunmarra {
namespace {

using namespace testing;
namespace names = data::literals;
using measurement_ptr = std::shared_ptr<data::Measurement>;
using level = common::level;

// 125 wavelengths from 400 in steps of 2; the last is 400 + 2 * 124 = 648.
std::vector<std::uint32_t> d50_wavelengths() {
    std::vector<std::uint32_t> wavelengths;
    for (std::uint32_t i = 0; i < 125; ++i) wavelengths.push_back(400 + 2 * i);
    return wavelengths;
}

// A spectral-radiance reference: its cubes and a spectrum of `values` values.
measurement_ptr sprad_reference(std::size_t values, bool with_dark = true) {
    auto m = reference_with();
    m->addDataElement(names::spectral_radiance_name, {cube_item()});
    // Left out on request, so that a test can withhold just this one cube while the rest of the
    // reference is complete.
    if (with_dark) m->addDataElement(names::spectral_radiance_dark_name, {cube_item()});
    // The module compares only the number of values with the channel count, so one repeated
    // wavelength and a constant value are enough here.
    m->addDataElement(names::spectral_radiance_cal_name,
                      {std::make_shared<data::PointSpectrumData>(std::vector<std::uint32_t>(values, 500),
                                                                 std::vector<float>(values, 1.0f), 10.0, 1.0)});
    return m;
}

// One row per mode with what its stored cube must show; `run` hides the differing reference lists,
// so a single test body serves all modes.
struct mode_case {
    char const* name;
    std::uint8_t mode;
    std::uint16_t bit_depth;
    // False only for spectral radiance, which counts the merged flags but does not store the
    // layer.
    bool stores_flags;
    std::function<void(TZ730 const&, measurement_ptr&)> run;
};

std::vector<mode_case> const modes{
    {"raw", 0, 12, true, [](TZ730 const& module, measurement_ptr& m) { module.cubalize_raw(m, nullptr); }},
    {"ds", 1, 12, true,
     [](TZ730 const& module, measurement_ptr& m) { module.cubalize_ds(m, reference_with().get(), nullptr); }},
    {"ref", 2, 16, true,
     [](TZ730 const& module, measurement_ptr& m) {
         // The temporary references live until the end of the full expression, hence through the
         // whole call, although only raw pointers are passed. The null white dark makes the module
         // use the dark for both.
         module.cubalize_ref(m, reference_with().get(), reference_with().get(), nullptr, nullptr);
     }},
    {"sprad", 3, 16, false,
     [](TZ730 const& module, measurement_ptr& m) {
         // 125 values match the cube's channel count; any other number would be refused.
         module.cubalize_sprad(m, reference_with().get(), reference_with().get(), sprad_reference(125).get(), nullptr);
     }},
};

// Every mode holds the readout of the frame x + 2y: pixel (i, j) channel c is 292 + 8i + 4j + c.
TEST(TZ730Cubes, EveryModeHoldsTheReadoutOfTheRawFrame) {
    for (mode_case const& mode : modes) {
        // A fresh measurement for each mode, so that no cube or layer of the previous mode can
        // satisfy the checks.
        auto m = d50_measurement();
        mode.run(d50_module(), m);
        data::Cube const* cube = stored_cube(*m);
        // Has to be an assertion that stops the test, since the lines below dereference the cube.
        ASSERT_NE(cube, nullptr) << mode.name;
        EXPECT_EQ(cube->capture_mode, mode.mode) << mode.name;
        EXPECT_EQ(cube->bit_depth, mode.bit_depth) << mode.name;
        EXPECT_EQ(*cube->wavelengths, d50_wavelengths()) << mode.name;
        ASSERT_EQ(cube->data->getRows(), 50u);
        ASSERT_EQ(cube->data->getColumns(), 50u);
        ASSERT_EQ(cube->data->getChannels(), 125u);
        // The same expected values serve every mode, as the references change no value. The last
        // one, pixel (49, 49) in channel 124, is 292 + 392 + 196 + 124 = 1004.
        EXPECT_EQ(elements_of(*cube->data), d50_expected_cube()) << mode.name;
        auto const layer = data::genericdata_from_measurement(m.get(), names::cube_info_name);
        EXPECT_EQ(layer != nullptr, mode.stores_flags) << mode.name;
        if (layer) {
            // One flag value per pixel, 50 * 50 = 2500, all 0 because neither the frame nor the
            // references mark anything.
            EXPECT_EQ(elements_of(*layer), std::vector<std::uint16_t>(2500, 0)) << mode.name;
        }
        EXPECT_FALSE(m->has_tag(names::overillumination_flag_name)) << mode.name;
        EXPECT_FALSE(m->has_tag(names::poor_reference_flag_name)) << mode.name;
    }
}

// Frames that the readout cannot read are an error line and no cube; a larger frame is read where it overlaps.
TEST(TZ730Cubes, AFrameOfTheWrongKindOrTooSmallGivesNoCube) {
    gen::form const form = d50();
    // Only the frames are generated from the altered forms; the module under test stays the one of
    // the unaltered form, which is what makes them too small or too large for it.
    gen::form small = form;
    small.raw_x = small.raw_y = 256;
    gen::form large = form;
    large.raw_x = large.raw_y = 600;
    cv::Mat eight_bit;
    // An 8-bit matrix makes an item that exists but is not a 16-bit array, so it has to fail on
    // its format and not as missing.
    gen::raw_frame(form, scene).convertTo(eight_bit, CV_8U);
    struct {
        char const* name;
        measurement_ptr m;
        char const* error;
    } const cases[] = {
        {"no item", measurement_with(gen::raw_frame(form, scene), "raw"),
         "No valid cube found (16 bit cube needed) for raw."},
        {"8 bit", measurement_with(eight_bit), "Unknown format for raw."},
        {"256 x 256", measurement_with(gen::raw_frame(small, scene)), "Unknown format for raw."},
        {"600 x 600", measurement_with(gen::raw_frame(large, scene)), nullptr},
    };
    for (auto const& c : cases) {
        // The table is const and the module takes a non-const pointer, hence the copy; it still
        // refers to the same measurement.
        auto m = c.m;
        // Flags of an earlier cube are gone whatever happens.
        m->addDataElement(names::overillumination_flag_name, {std::make_shared<data::StringData>("20")});
        // Both flags are planted by hand, so their absence afterwards shows that the call removed
        // them, also where it gave no cube.
        m->addDataElement(names::poor_reference_flag_name, {std::make_shared<data::StringData>("20")});
        auto const logged = logged_during([&] { d50_module().cubalize_raw(m, nullptr); });
        EXPECT_FALSE(m->has_tag(names::overillumination_flag_name)) << c.name;
        EXPECT_FALSE(m->has_tag(names::poor_reference_flag_name)) << c.name;
        if (c.error == nullptr) {
            ASSERT_NE(stored_cube(*m), nullptr) << c.name;
            EXPECT_EQ(elements_of(*stored_cube(*m)->data), d50_expected_cube()) << c.name;
            continue;
        }
        EXPECT_TRUE(has_text(logged, level::error, c.error)) << c.name;
        EXPECT_EQ(stored_cube(*m), nullptr) << c.name;
        // The plain readout shares the frame checks of the modes and so must refuse the same
        // measurements.
        EXPECT_EQ(d50_module().performSensorReadout(m), nullptr) << c.name;
    }
}

// An absent layer gives an empty vector, so a test has to check the size before it indexes.
std::vector<std::uint16_t> stored_flags(data::Measurement const& m) {
    auto const layer = data::genericdata_from_measurement(&m, names::cube_info_name);
    return layer ? elements_of(*layer) : std::vector<std::uint16_t>{};
}

TEST(TZ730Cubes, TheDarkLendsItsFlags) {
    auto m = d50_measurement();
    // Pixel 7 carries the over-illumination bit and pixel 9 another one. The first turns into the
    // dark bit, 1 becoming 8, and the second is carried over as 2.
    d50_module().cubalize_ds(m, reference_with({{{7, 1}, {9, 2}}}).get(), nullptr);
    auto const flags = stored_flags(*m);
    ASSERT_EQ(flags.size(), 2500u);
    EXPECT_EQ(flags[7], 8);
    EXPECT_EQ(flags[9], 2);

    auto without_layer = d50_measurement();
    // A reference with its cube but no info layer: the error line appears, yet the cube is made,
    // since only the dark's cube is required.
    auto const no_layer = reference_with(std::nullopt);
    auto logged = logged_during([&] { d50_module().cubalize_ds(without_layer, no_layer.get(), nullptr); });
    EXPECT_TRUE(has_text(logged, level::error, "No valid cube found (16 bit cube needed) for dark's info layer."));
    EXPECT_NE(stored_cube(*without_layer), nullptr);

    auto without_dark = d50_measurement();
    // A null dark is handled like a measurement without items: an error line and no cube.
    logged = logged_during([&] { d50_module().cubalize_ds(without_dark, nullptr, nullptr); });
    EXPECT_TRUE(has_text(logged, level::error, "No valid cube found (16 bit cube needed) for dark."));
    EXPECT_EQ(stored_cube(*without_dark), nullptr);
}

// Without a dark of its own the white shares the measurement's dark, whose flags then count for both.
TEST(TZ730Cubes, ReflectanceMarksTheDarkAlsoAsTheWhitesDark) {
    auto const dark = reference_with({{{5, 1}}});
    auto const white = reference_with();
    auto m = d50_measurement();
    auto logged = logged_during([&] { d50_module().cubalize_ref(m, dark.get(), white.get(), nullptr, nullptr); });
    EXPECT_TRUE(has_text(logged, level::debug, "using white's dark: 0"));
    EXPECT_TRUE(has_text(logged, level::debug, "end cubalize ref"));
    // 24 is 8 + 16, the dark's mark and the mark of white's dark, both from the single value 1 at
    // pixel 5.
    EXPECT_EQ(stored_flags(*m)[5], 24);

    auto with_white_dark = d50_measurement();
    logged = logged_during(
        [&] { d50_module().cubalize_ref(with_white_dark, dark.get(), white.get(), reference_with().get(), nullptr); });
    EXPECT_TRUE(has_text(logged, level::debug, "using white's dark: 1"));
    // The separate white dark has nothing marked at pixel 5, so only the dark's 8 remains.
    EXPECT_EQ(stored_flags(*with_white_dark)[5], 8);
}

TEST(TZ730Cubes, MoreThanTenPoorlyReferencedPixelsAreFlagged) {
    // The two sides of the limit: 10 marked pixels are not more than 10, while 11 are.
    for (std::size_t marked : {10u, 11u}) {
        std::map<std::size_t, std::uint16_t> over;
        // Steps of three give distinct pixels, 0 to 30 for eleven marks, so the number of marks
        // equals the number of pixels counted.
        for (std::size_t i = 0; i < marked; ++i) over[i * 3] = 1;
        auto m = d50_measurement();
        d50_module().cubalize_ref(m, reference_with().get(), reference_with(over).get(), nullptr, nullptr);
        auto const found = m->getData().find(names::poor_reference_flag_name);
        if (marked == 10) {
            EXPECT_EQ(found, m->getData().end());
        } else {
            ASSERT_NE(found, m->getData().end());
            // The flag's text is the pixel count itself. Each white mark of 1 arrives as bit 4,
            // which belongs to the poor-reference bits.
            EXPECT_EQ(dynamic_cast<data::StringData const&>(*found->second.front()).get_text(), "11");
        }
        // Every merge turns the value 1 into its own bit.
        EXPECT_FALSE(m->has_tag(names::overillumination_flag_name));
    }
}

// Each case changes one thing in the radiance reference while dark and white stay complete, so a
// refusal can only come from that reference.
TEST(TZ730Cubes, SpectralRadianceNeedsAWholeSpectrumAndBothCubes) {
    auto const dark = reference_with();
    auto const white = reference_with();
    struct {
        char const* name;
        measurement_ptr sprad;
        bool cube;
    } const cases[] = {{"124 values", sprad_reference(124), false},
                       {"no SpRadDark", sprad_reference(125, false), false},
                       {"complete", sprad_reference(125), true}};
    for (auto const& c : cases) {
        auto m = d50_measurement();
        auto const logged =
            logged_during([&] { d50_module().cubalize_sprad(m, dark.get(), white.get(), c.sprad.get(), nullptr); });
        EXPECT_EQ(stored_cube(*m) != nullptr, c.cube) << c.name;
        // The message must appear in exactly the cases that give no cube, which also shows that
        // the complete reference does not log it.
        EXPECT_EQ(has_text(logged, level::error, "Corrupted spectral radiance."), !c.cube) << c.name;
        // Holds for the complete case too, as this mode does not store its info layer.
        EXPECT_FALSE(m->has_tag(names::cube_info_name)) << c.name;
    }
}

TEST(TZ730Cubes, TheSensorReadoutLeavesTheMeasurementAsItWas) {
    auto m = d50_measurement();
    // `auto` makes a copy here; a reference would compare the items with themselves at the end and
    // could not show a change.
    auto const before = m->getData();
    auto const cube = d50_module().performSensorReadout(m);
    ASSERT_NE(cube, nullptr);
    EXPECT_EQ(cube->getRows(), 50u);
    EXPECT_EQ(cube->getColumns(), 50u);
    EXPECT_EQ(cube->getChannels(), 125u);
    EXPECT_EQ(elements_of(*cube), d50_expected_cube());
    EXPECT_EQ(m->getData(), before);

    // Without a frame the readout has nothing to sample and returns null.
    auto empty = measurement_with(std::nullopt);
    EXPECT_EQ(d50_module().performSensorReadout(empty), nullptr);
}

// The module takes no lock: threads on measurements of their own get the same cubes.
TEST(TZ730Cubes, ThreadsCubeTheirOwnMeasurementsAlike) {
    auto const& module = d50_module();
    // Holds the threads back until all of them exist, so that their work overlaps instead of
    // running one after the other.
    hspex_test::gate start;
    // Sized before the threads start and never resized, so each thread can append to its own
    // element without a lock.
    std::vector<std::vector<std::vector<std::uint16_t>>> cubes(8);
    std::vector<std::thread> threads;
    for (auto& results : cubes)
        threads.emplace_back([&] {
            start.pass();
            for (int k = 0; k < 50; ++k) {
                auto m = d50_measurement();
                module.cubalize_raw(m, nullptr);
                data::Cube const* cube = stored_cube(*m);
                // A missing cube is recorded as an empty vector, so a failure in a thread shows up
                // in the comparison on the main thread.
                results.push_back(cube ? elements_of(*cube->data) : std::vector<std::uint16_t>{});
            }
        });
    start.open();
    // The results may be read only after every thread has ended.
    for (auto& thread : threads) thread.join();
    auto const expected = d50_expected_cube();
    for (auto const& results : cubes) {
        // Checks that all 50 rounds were recorded; the loop below would pass without comparing
        // anything if the list were empty.
        ASSERT_EQ(results.size(), 50u);
        for (auto const& cube : results) ASSERT_EQ(cube, expected);
    }
}

}  // namespace
}  // namespace vexlar::mods::dunmarra

namespace vexlar::mods::dunmarra {
namespace {

// The camera as built, against the generator's own forward geometry: within one count everywhere, the
// truncations of the two being taken at slightly different places.
TEST(TZ730Cubes, TheRealisticFormGivesTheGeneratorsCube) {
    gen::form const form = gen::d50_realistic();
    auto const module = module_of(form);
    // Different slopes in x and y make swapped axes or a shifted sample change the values, and the
    // offset keeps every value of the frame above 0.
    cv::Mat const frame = gen::raw_frame(form, [](int x, int y) { return 3 * x + 5 * y + 100; });
    auto m = measurement_with(frame);
    module->cubalize_raw(m, nullptr);
    data::Cube const* cube = stored_cube(*m);
    ASSERT_NE(cube, nullptr);
    std::vector<std::uint16_t> const values = elements_of(*cube->data);
    std::vector<std::uint16_t> const expected = gen::expected_cube(form, frame);
    // Equal sizes are required before the loop indexes both vectors with one counter.
    ASSERT_EQ(values.size(), expected.size());
    std::size_t off = 0;
    // The values are widened to int so that a difference below zero keeps its sign: 99 against 100
    // passes, 98 against 100 counts as off.
    for (std::size_t k = 0; k < values.size(); ++k) off += std::abs(int{values[k]} - int{expected[k]}) > 1;
    EXPECT_EQ(off, 0u);
    // Guards against an empty comparison: the last expected value must hold signal, so two cubes
    // of zeros cannot pass.
    EXPECT_GT(expected.back(), 0);
}

}  // namespace
}  // namespace vexlar::mods::dunmarra
