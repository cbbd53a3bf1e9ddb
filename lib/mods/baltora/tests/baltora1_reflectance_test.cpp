/*
 * Checks reflectance at two levels: single elements through the CPU arithmetic, and whole cubes
 * through cubalize_ref on the CPU and GPU paths. The value is (cube − dark) · 10000 / (white −
 * white-dark), limited to 16 bits, and problems are collected as bits in the info layer. The
 * module tests first turn frames into dark and white references, pass these along with a raw
 * frame, then read cube, flags, preview and log. Tests that switch to the CPU or to the
 * integration-time correction run in a fresh process, so that the others keep the usual settings.
 */
#include "baltora1_cube_fixture.hpp"
#include "baltora1_pimpl.hpp"

#include "vexlar/common/settings_file.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::mods::baltora::testing {
namespace {

// One element through the CPU arithmetic: {reflectance, pixel flags}. Without `white_dark_word` the dark's
// info layer stands in for the white-dark's, as the module does without a white-dark reference.
template <class TDark, class TWhite, class TWhiteDark>
std::pair<std::uint16_t, std::uint16_t> reflect(std::uint16_t cube, TDark dark, TWhite white, TWhiteDark white_dark,
                                                std::uint16_t info_word = 0, std::uint16_t dark_word = 0,
                                                std::uint16_t white_word = 0,
                                                std::optional<std::uint16_t> white_dark_word = 0) {
    std::array<unsigned long, 3> size{1, 1, 1};
    cv::Mat info(1, 1, CV_16UC1, cv::Scalar(info_word));
    cv::Mat dark_info(1, 1, CV_16UC1, cv::Scalar(dark_word));
    cv::Mat const white_info(1, 1, CV_16UC1, cv::Scalar(white_word));
    cv::Mat own_white_dark_info(1, 1, CV_16UC1, cv::Scalar(white_dark_word.value_or(0)));
    // A reference, not a copy: without a white-dark word the arithmetic gets the dark's own matrix
    // twice, so one saturated dark raises the bits of both.
    cv::Mat& white_dark_info = white_dark_word ? own_white_dark_info : dark_info;
    // The arithmetic overwrites the cube element in place, here the by-value parameter, so the
    // caller's count stays untouched. With the three factors at 1.0 the references count as they
    // are.
    reflectance_calculus_generic(size, info, dark_info, white_info, white_dark_info, &cube, &dark, &white, &white_dark,
                                 1.0, 1.0, 1.0);
    return {cube, info.at<std::uint16_t>(0, 0)};
}

std::pair<std::uint16_t, std::uint16_t> reflect16(std::uint16_t cube, std::uint16_t dark, std::uint16_t white,
                                                  std::uint16_t white_dark) {
    std::array<unsigned long, 3> size{1, 1, 1};
    // clone() gives each layer pixels of its own; plain copies of a cv::Mat share them, and a bit
    // set in one layer would show up in the others.
    cv::Mat info = cv::Mat::zeros(1, 1, CV_16UC1), dark_info = info.clone(), white_dark_info = info.clone();
    Baltora1::reflectance_calculus_u16(size, info, dark_info, info.clone(), white_dark_info, &cube, &dark, &white,
                                       &white_dark, 1.0, 1.0, 1.0);
    return {cube, info.at<std::uint16_t>(0, 0)};
}

TEST(Baltora1Reflectance, CpuElementCases) {
    struct element_case {
        char const* name;
        std::uint16_t cube, dark, white, white_dark;
        std::uint16_t value, flags;
    };
    // 2469 · 10000 / 20000 = 1234.5 becomes 1235, and 4095 · 10000 / 60 = 682500 is held at 65535
    // with bit 32. A cube 5 counts below its dark gives a plain 0, one 6 counts below adds bit 8.
    // A white equal to its dark would divide by zero and gives 0 without a bit; at 10 counts
    // below, bit 16 is set. In the last case 40000 lies beyond the signed 16-bit range, so the
    // difference needs a wider type.
    std::vector<element_case> const cases{
        {"half the white", 2100, 100, 4100, 100, 5000, 0},
        {"a half rounds up", 2469, 0, 20000, 0, 1235, 0},
        {"white equal to its dark", 1000, 100, 100, 100, 0, 0},
        {"white below its dark beyond the tolerance", 1000, 100, 90, 100, 0, 16},
        {"clipped", 4095, 0, 60, 0, 65535, 32},
        {"below the dark beyond the tolerance", 50, 56, 4100, 100, 0, 8},
        {"below the dark within the tolerance", 50, 55, 4100, 100, 0, 0},
        {"16-bit counts far apart do not wrap", 40000, 0, 50000, 0, 8000, 0},
    };
    for (auto const& each : cases)
        EXPECT_EQ(reflect16(each.cube, each.dark, each.white, each.white_dark), std::pair(each.value, each.flags))
            << each.name;
}

TEST(Baltora1Reflectance, EightBitReferencesCountSixteenFold) {
    using result = std::pair<std::uint16_t, std::uint16_t>;
    // The dark of 10 counts as 160: (2160 − 160) · 10000 / (4100 − 100) = 5000. Taken unscaled it
    // would give 5375.
    EXPECT_EQ(reflect<std::uint8_t>(2160, std::uint8_t{10}, std::uint16_t{4100}, std::uint16_t{100}), result(5000, 0));
    // Dark 160, white 4000, white-dark 160 in every combination of element types: 10000 · 2000 / 3840.
    result const expected{5208, 0};
    // The constants carry their element types because the template's scaling depends on them: 250
    // · 16 = 4000 and 10 · 16 = 160 equal the 16-bit counterparts. The eight calls below cover the
    // eight combinations, and 20000000 / 3840 = 5208.3 rounds to 5208.
    std::uint8_t const d8 = 10, w8 = 250, k8 = 10;
    std::uint16_t const d16 = 160, w16 = 4000, k16 = 160;
    EXPECT_EQ(reflect(2160, d16, w16, k16), expected);
    EXPECT_EQ(reflect(2160, d16, w8, k8), expected);
    EXPECT_EQ(reflect(2160, d16, w8, k16), expected);
    EXPECT_EQ(reflect(2160, d16, w16, k8), expected);
    EXPECT_EQ(reflect(2160, d8, w16, k16), expected);
    EXPECT_EQ(reflect(2160, d8, w8, k8), expected);
    EXPECT_EQ(reflect(2160, d8, w16, k8), expected);
    EXPECT_EQ(reflect(2160, d8, w8, k16), expected);
}

// The counts are ordinary, 2000 over 4000, so the bits expected here come from the info words
// alone. Bit 1 in a reference's word turns into 8 for the dark, 4 for the white and 16 for the
// white-dark, while the cube's own bit 1 stays 1. Other bits are merged unchanged: 64 and 32 give
// 96.
TEST(Baltora1Reflectance, ReferenceSaturationBecomesTheReferencesProblemBit) {
    std::uint16_t const d = 100, w = 4100, k = 100;
    struct flag_case {
        char const* name;
        std::uint16_t info, dark, white;
        std::optional<std::uint16_t> white_dark;
        std::uint16_t flags;
    };
    std::vector<flag_case> const cases{
        {"the cube's own saturation stays", 1, 0, 0, 0, 1},
        {"a saturated dark", 0, 1, 0, 0, 8},
        {"a saturated white", 0, 0, 1, 0, 4},
        {"a saturated white-dark", 0, 0, 0, 1, 16},
        {"without a white-dark the dark counts for both", 0, 1, 0, std::nullopt, 24},
        {"other bits pass", 0, 64, 32, 0, 96},
    };
    for (auto const& each : cases)
        EXPECT_EQ(reflect(2100, d, w, k, each.info, each.dark, each.white, each.white_dark).second, each.flags)
            << each.name;
}

// B4 with a white of 2100 and a dark of 100 everywhere: (base − 100) · 10000 / 2000 per element. The CPU rounds,
// the GPU truncates single precision: within one count of each other.
void expect_b4_reflectance(bool on_cpu) {
    auto const module = module_of(gen::b4());
    auto const dark = raw_reference(*module, frame_of(100));
    auto const white = raw_reference(*module, frame_of(2100));
    hspex_test::scoped_capture capture;
    auto measurement = shot(gen::b4_raw_frame(), 10.0, true);
    module->cubalize_ref(measurement, dark.get(), white.get(), nullptr, nullptr);

    auto const stored = cube_of(*measurement);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->capture_mode, data::CaptureMode::Cube_Reflectance);
    EXPECT_EQ(stored->bit_depth, 16);
    auto const cube = cube_array<std::uint16_t>(*measurement);
    ASSERT_TRUE(cube);
    // The raw frame's channels start at 1000, 1050, 1100 and 1300 and rise by 10 per row and 1 per
    // column. Less the dark and times 5, that gives these bases and steps of 50 and 5: the last
    // element of channel 3 is 6000 + 250 + 35 = 6285.
    std::array<int, 4> const base{4500, 4750, 5000, 6000};
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c)
            for (int k = 0; k < 4; ++k) {
                int const expected = base[k] + 50 * r + 5 * c;
                if (on_cpu)
                    EXPECT_EQ(cube->at(r, c, k), expected) << r << " " << c << " " << k;
                else
                    EXPECT_NEAR(cube->at(r, c, k), expected, 1) << r << " " << c << " " << k;
            }
    EXPECT_EQ(cv::countNonZero(image_of(*measurement, "cube_info_layer")), 0);
    EXPECT_TRUE(logged(capture, "white's dark not set, using measurement's dark"));
    // The preview of reflectance: 4500 · 0.0255 = 114.75, rounded on the CPU, truncated on the GPU.
    EXPECT_EQ(image_of(*measurement, "preview").at<std::uint8_t>(0, 0), on_cpu ? 115 : 114);
    EXPECT_TRUE(measurement->has_tag("DISTANCE_ZOOM_USED"));
    EXPECT_TRUE(has_step(*measurement, "Cubalize_Reflectance"));
}

TEST(Baltora1Reflectance, B4OnTheGpuPath) { expect_b4_reflectance(false); }

// use_cpu() changes a setting for the whole process, so it stays inside the fresh one, and it
// comes before the module is made.
TEST(Baltora1Reflectance, B4OnTheCpuPath) { HSPEX_IN_FRESH_PROCESS(use_cpu(); expect_b4_reflectance(true)); }

// The module's reflectance through the GPU path against the CPU arithmetic on the same cubes.
TEST(Baltora1Reflectance, TheGpuPathAgreesWithTheCpuArithmetic) {
    auto const module = module_of(gen::b4());
    cv::Mat dark_frame(14, 18, CV_16UC1), white_frame(14, 18, CV_16UC1);
    // The fixed seed gives the same frames on each run. The upper bounds are exclusive, so the
    // white frame stays at least 1500 − 149 = 1351 counts above the dark, and the raw frame, which
    // starts at 1000, lies above the dark too.
    cv::RNG random(7);
    random.fill(dark_frame, cv::RNG::UNIFORM, 50, 150);
    random.fill(white_frame, cv::RNG::UNIFORM, 1500, 4000);
    auto const dark = raw_reference(*module, dark_frame);
    auto const white = raw_reference(*module, white_frame);
    auto const raw = raw_reference(*module, gen::b4_raw_frame());
    auto measurement = shot(gen::b4_raw_frame());
    module->cubalize_ref(measurement, dark.get(), white.get(), nullptr, nullptr);
    cv::Mat const made = cube_matrix(*measurement);
    ASSERT_FALSE(made.empty());

    // Starts as the raw cube, assembled without references; the arithmetic below replaces it in
    // place by the expected reflectance.
    cv::Mat expected = cube_matrix(*raw);
    cv::Mat info = cv::Mat::zeros(6, 8, CV_16UC1);
    cv::Mat dark_info = image_of(*dark, "cube_info_layer"), white_info = image_of(*white, "cube_info_layer");
    cv::Mat const dark_cube = cube_matrix(*dark), white_cube = cube_matrix(*white);
    // Columns, rows, channels: the reverse of the row-first order in which cv::Mat takes 6 and 8
    // above.
    std::array<unsigned long, 3> size{8, 6, 4};
    // The dark's layer and cube go in a second time as the white-dark, just as cubalize_ref uses
    // the dark when that reference is null.
    Baltora1::reflectance_calculus_u16(size, info, dark_info, white_info, dark_info, expected.ptr<std::uint16_t>(),
                                       dark_cube.ptr<std::uint16_t>(), white_cube.ptr<std::uint16_t>(),
                                       dark_cube.ptr<std::uint16_t>(), 1.0, 1.0, 1.0);
    EXPECT_LE(cv::norm(made, expected, cv::NORM_INF), 1.0);
    // Two cubes of zeros would agree as well, so the result must hold something.
    EXPECT_GT(cv::norm(expected, cv::NORM_L1), 0.0);
    EXPECT_EQ(cv::norm(image_of(*measurement, "cube_info_layer"), info, cv::NORM_INF), 0.0);
}

// The second consistency check: the white against the measurement, or against its own dark when given.
TEST(Baltora1Reflectance, ConsistencyChecksNameTheirReferences) {
    struct check_case {
        char const* name;
        bool with_white_dark;
        std::string warning, flag, absent;
    };
    std::vector<check_case> const cases{
        {"without a white-dark", false, "White's integration time differs from current measurement.",
         "Flag_IntegrationTimeMismatchWhite", "Flag_IntegrationTimeMismatchWhiteDark"},
        {"with a white-dark", true, "White vs. Dark's white's integration time differs from current measurement.",
         "Flag_IntegrationTimeMismatchWhiteDark", "Flag_IntegrationTimeMismatchWhite"},
    };
    for (auto const& each : cases) {
        auto const module = module_of(gen::b4());  // warns once per module
        auto const dark = raw_reference(*module, frame_of(100));
        // The white's 20 differs from the measurement's 10 and from the white-dark's 10, so a
        // mismatch arises in both cases and only the reference it is blamed on changes. The dark
        // matches the measurement, which is why its flag must stay away.
        auto const white = raw_reference(*module, frame_of(2100), 20.0);
        auto const white_dark = raw_reference(*module, frame_of(100));
        add_camera_info(*dark, 10.0, 30.0);
        add_camera_info(*white, 20.0, 30.0);
        add_camera_info(*white_dark, 10.0, 30.0);
        auto measurement = shot(gen::b4_raw_frame());
        add_camera_info(*measurement, 10.0, 30.0);
        hspex_test::scoped_capture capture;
        module->cubalize_ref(measurement, dark.get(), white.get(), each.with_white_dark ? white_dark.get() : nullptr,
                             nullptr);
        // A mismatch only warns; the cube is still made.
        EXPECT_TRUE(measurement->has_cube()) << each.name;
        EXPECT_TRUE(logged(capture, each.warning)) << each.name;
        EXPECT_TRUE(measurement->has_tag(each.flag)) << each.name;
        EXPECT_FALSE(measurement->has_tag(each.absent)) << each.name;
        EXPECT_FALSE(measurement->has_tag("Flag_IntegrationTimeMismatchDark")) << each.name;
        EXPECT_EQ(logged(capture, "white's dark not set, using measurement's dark"), !each.with_white_dark)
            << each.name;
    }
}

TEST(Baltora1Reflectance, MissingOrUnfittingReferencesStoreNothing) {
    auto const module = module_of(gen::b4());
    auto const dark = raw_reference(*module, frame_of(100));
    auto const white = raw_reference(*module, frame_of(2100));
    auto const short_white = crafted_dark<std::uint16_t>(2100, 0, {}, 5);
    std::string const unfit = "A reference does not fit the cube size; no reflectance cube is made.";
    struct missing_case {
        char const* name;
        bool raw;
        data::Measurement const *dark, *white, *white_dark;
        std::vector<std::string> logged;
    };
    // An absent input ends the call without a message of its own, while a cube of another size
    // logs one line. In the last case the good white doubles as the white-dark, so that only the
    // dark does not fit.
    std::vector<missing_case> const cases{
        {"no raw frame", false, dark.get(), white.get(), nullptr, {}},
        {"no dark", true, nullptr, white.get(), nullptr, {}},
        {"no white", true, dark.get(), nullptr, nullptr, {}},
        {"a white of other rows", true, dark.get(), short_white.get(), nullptr, {unfit}},
        {"a white-dark of other rows", true, dark.get(), white.get(), short_white.get(), {unfit}},
        {"a dark of other rows", true, short_white.get(), white.get(), white.get(), {unfit}},
    };
    for (auto const& each : cases) {
        auto measurement = shot(each.raw ? std::optional(gen::b4_raw_frame()) : std::nullopt);
        // Stands for a value left from an earlier assembly: it must be gone afterwards, or it
        // would describe a cube that is not there.
        measurement->addDataElement("DISTANCE_ZOOM_USED", {data::genericdata_from_scalar(2.0f)});
        hspex_test::scoped_capture capture;
        module->cubalize_ref(measurement, each.dark, each.white, each.white_dark, nullptr);
        EXPECT_FALSE(measurement->has_cube()) << each.name;
        EXPECT_FALSE(measurement->has_tag("cube_info_layer")) << each.name;
        EXPECT_FALSE(measurement->has_tag("preview")) << each.name;
        EXPECT_FALSE(measurement->has_tag("DISTANCE_ZOOM_USED")) << each.name;
        auto texts = capture.texts();
        // Progress lines and the note on the missing white-dark are dropped, so that what remains
        // can be compared exactly, an empty list included.
        std::erase_if(texts, [](std::string const& text) {
            return text.starts_with("cubalize - ") || text == "white's dark not set, using measurement's dark";
        });
        EXPECT_EQ(texts, each.logged) << each.name;
    }
}

// Under the correction the references scale with the integration times; times that are not positive give no
// ratio, so nothing is stored and an error is logged.
void expect_corrected_reflectance(bool on_cpu) {
    auto const module = module_of(gen::b4());
    auto const dark = raw_reference(*module, frame_of(100), 10.0);
    auto const white = raw_reference(*module, frame_of(2100), 10.0);
    // Twice as long: the dark counts 200 and the white twice: (1000 − 200) · 10000 / (2000 · 2) = 2000.
    auto twice = shot(gen::b4_raw_frame(), 20.0);
    module->cubalize_ref(twice, dark.get(), white.get(), nullptr, nullptr);
    // Uncorrected counts would give 4500 here, so 2000 shows that the setting took effect.
    auto const cube = cube_array<std::uint16_t>(*twice);
    ASSERT_TRUE(cube);
    if (on_cpu)
        EXPECT_EQ(cube->at(0, 0, 0), 2000);
    else
        EXPECT_NEAR(cube->at(0, 0, 0), 2000, 1);

    std::string const error = "The integration times give no usable ratio; no reflectance cube is made.";
    struct time_case {
        char const* name;
        double measurement, dark, white, white_dark;
    };
    // Each case spoils one of the four times, three with 0 and one with −1, and keeps the others
    // at 10, so that each time is shown to be checked on its own.
    for (auto const& each : {time_case{"dark", 10, 0, 10, 10}, time_case{"white", 10, 10, 0, 10},
                             time_case{"white-dark", 10, 10, 10, -1}, time_case{"measurement", 0, 10, 10, 10}}) {
        auto const timed_dark = raw_reference(*module, frame_of(100), each.dark);
        auto const timed_white = raw_reference(*module, frame_of(2100), each.white);
        auto const timed_white_dark = raw_reference(*module, frame_of(100), each.white_dark);
        auto measurement = shot(gen::b4_raw_frame(), each.measurement);
        hspex_test::scoped_capture capture;
        module->cubalize_ref(measurement, timed_dark.get(), timed_white.get(), timed_white_dark.get(), nullptr);
        EXPECT_FALSE(measurement->has_cube()) << each.name;
        EXPECT_FALSE(measurement->has_tag("preview")) << each.name;
        auto const entries = capture.entries();
        EXPECT_TRUE(std::ranges::any_of(entries, [&](auto const& entry) {
            return entry.level == common::level::error && entry.text == error;
        })) << each.name;
    }
}

TEST(Baltora1Reflectance, CorrectedReferencesOnTheGpuPath) {
    HSPEX_IN_FRESH_PROCESS(correct_integration_times(); expect_corrected_reflectance(false));
}

TEST(Baltora1Reflectance, CorrectedReferencesOnTheCpuPath) {
    HSPEX_IN_FRESH_PROCESS(use_cpu(); correct_integration_times(); expect_corrected_reflectance(true));
}

}  // namespace
}  // namespace vexlar::mods::baltora::testing
