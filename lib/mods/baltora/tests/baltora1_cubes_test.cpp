/*
 * Checks what cubalize_raw and cubalize_ds store in a measurement: the cube, its info layer,
 * flags, preview and log records. Most dark-subtraction cases first turn a constant frame into a
 * dark with cubalize_raw, then pass it with a fresh shot to cubalize_ds and compare the result
 * with computed planes. Expectations shared by the GPU and CPU paths sit in helper functions that
 * the tests call. Cases that force a setting run in a fresh process, and the setting has to be
 * forced before the helper builds its module.
 */
#include "baltora1_cube_fixture.hpp"

#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/Cube.h"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace vexlar::mods::baltora::testing {
namespace {

using data::GenericData;

// B4's cube channels at cube pixel (0, 0): every channel is a plane of base + 10 row + column.
constexpr std::array<int, 4> b4_base{1000, 1050, 1100, 1300};

// The position is an OpenCV point, so the column comes first: {13, 2} is column 13 of row 2.
cv::Mat b4_frame_with(cv::Point sensor, std::uint16_t value) {
    cv::Mat frame = gen::b4_raw_frame();
    frame.at<std::uint16_t>(sensor) = value;
    return frame;
}

// Every element of the 8 × 6 × 4 uint16 cube equals base[k] + 10 row + column − `minus`, held at 0.
void expect_b4_planes(data::Measurement const& measurement, int minus) {
    // cube_array gives null for a missing cube and also for one of another element type, so the
    // first check covers uint16 too. A failed ASSERT leaves only this helper; the calling test
    // goes on.
    auto const cube = cube_array<std::uint16_t>(measurement);
    ASSERT_TRUE(cube);
    ASSERT_EQ(cube->getColumns(), 8u);
    ASSERT_EQ(cube->getRows(), 6u);
    ASSERT_EQ(cube->getChannels(), 4u);
    // With `minus` 100, channel 3 of the last pixel must be 1300 + 50 + 7 − 100 = 1257. The
    // largest count without subtraction is 1357, so any greater `minus` expects 0 everywhere.
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c)
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(cube->at(r, c, k), std::max(0, b4_base[k] + 10 * r + c - minus)) << r << " " << c << " " << k;
}

// The result is a set, so one comparison reports names that are missing as well as names that
// should not be there.
std::set<std::string> present(data::Measurement const& measurement, std::vector<std::string> const& names) {
    std::set<std::string> found;
    for (auto const& name : names)
        if (measurement.has_tag(name)) found.insert(name);
    return found;
}

// A raw cube of B4 stores just three of these; the other four are listed so that their absence is
// checked as well.
std::vector<std::string> const used_offsets_names{"DISTANCE_CHANNEL_OFFSETS_USED",
                                                  "DISTANCE_ZOOM_USED",
                                                  "DISTANCE_PAN_OFFSETS_USED",
                                                  "PAN_DIST_ZOOM",
                                                  "DISTANCE_DATA",
                                                  "OFFSETS_CUBE_INFO_LAYER",
                                                  "OFFSETS_PAN_INFO_LAYER"};

// `on_cpu`: the preview is scaled by 1/16 and rounded; on the GPU by 255/4095 and truncated.
void expect_b4_raw_cube(bool on_cpu) {
    auto const module = module_of(gen::b4());
    auto measurement = shot(gen::b4_raw_frame(), 10.0, true);
    module->cubalize_raw(measurement, nullptr);

    auto const cube = cube_of(*measurement);
    ASSERT_TRUE(cube);
    EXPECT_EQ(cube->capture_mode, data::CaptureMode::Cube_Raw);
    EXPECT_EQ(cube->bit_depth, 16);
    EXPECT_EQ(*cube->wavelengths, (std::vector<std::uint32_t>{500, 525, 550, 650}));
    expect_b4_planes(*measurement, 0);

    cv::Mat const info = image_of(*measurement, "cube_info_layer");
    ASSERT_EQ(info.type(), CV_16UC1);
    EXPECT_EQ(info.size(), cv::Size(8, 6));
    // No sample of the plain B4 frame is flagged, so the tests that count flagged pixels start
    // from zero.
    EXPECT_EQ(cv::countNonZero(info), 0);

    EXPECT_EQ(present(*measurement, used_offsets_names),
              (std::set<std::string>{"DISTANCE_ZOOM_USED", "DISTANCE_DATA", "PAN_DIST_ZOOM"}));
    EXPECT_EQ(scalar_of(*measurement, "DISTANCE_ZOOM_USED"), 1.0f);
    EXPECT_EQ(scalar_of(*measurement, "DISTANCE_DATA"), -1.0f);
    EXPECT_EQ(scalar_of(*measurement, "PAN_DIST_ZOOM"), 1.0f);

    cv::Mat const preview = image_of(*measurement, "preview");
    ASSERT_EQ(preview.type(), CV_8UC1);
    ASSERT_EQ(preview.size(), cv::Size(8, 6));
    // The values follow from the first channel. Pixel (0, 1) holds 1001: 1001 / 16 is 62.56 and
    // rounds to 63, while 1001 × 255 / 4095 is 62.33 and truncates to 62. Pixel (2, 3) holds 1023,
    // giving 64 or 63, and (5, 7) holds 1057, giving 66 or 65.
    std::array<int, 3> const expected = on_cpu ? std::array{63, 64, 66} : std::array{62, 63, 65};
    EXPECT_EQ(preview.at<std::uint8_t>(0, 1), expected[0]);
    EXPECT_EQ(preview.at<std::uint8_t>(2, 3), expected[1]);
    EXPECT_EQ(preview.at<std::uint8_t>(5, 7), expected[2]);
    // The step counts only when both its enter and its leave record exist, and they have a place
    // to go only because the shot was made with the profiling item.
    EXPECT_TRUE(has_step(*measurement, "Cubalize_Raw"));
}

TEST(Baltora1Cubes, RawCubeOfB4OnTheGpuPath) { expect_b4_raw_cube(false); }

// use_cpu has to come first inside the macro: the choice of path holds for the rest of the process
// once it is made.
TEST(Baltora1Cubes, RawCubeOfB4OnTheCpuPath) { HSPEX_IN_FRESH_PROCESS(use_cpu(); expect_b4_raw_cube(true)); }

TEST(Baltora1Cubes, WithoutRawFrameNothingIsStoredAndStaleItemsAreGone) {
    auto const module = module_of(gen::b4());
    auto const dark = shot(frame_of(100));
    module->cubalize_raw(const_cast<measurement_ptr&>(dark), nullptr);
    // Mode 0 takes the raw entry point and mode 1 the dark-subtracting one. The latter gets a dark
    // made from a full frame, so the missing raw frame of the shot is what stops the cube.
    for (int mode = 0; mode < 2; ++mode) {
        auto measurement = shot(std::nullopt);
        measurement->addDataElement("Flag_DataUsesPoorReference", {std::make_shared<data::StringData>("7")});
        measurement->addDataElement("DISTANCE_ZOOM_USED", {data::genericdata_from_scalar(2.0f)});
        if (mode == 0)
            module->cubalize_raw(measurement, nullptr);
        else
            module->cubalize_ds(measurement, dark.get(), nullptr);
        EXPECT_FALSE(measurement->has_cube()) << mode;
        EXPECT_FALSE(measurement->has_tag("Flag_DataUsesPoorReference")) << mode;
        EXPECT_FALSE(measurement->has_tag("DISTANCE_ZOOM_USED")) << mode;
        EXPECT_FALSE(measurement->has_tag("preview")) << mode;
    }
}

TEST(Baltora1Cubes, OverIlluminationIsFlaggedAboveTheProductsLimit) {
    struct limit_case {
        char const* limit;
        std::optional<std::string> flag;
    };
    // The one bright sample marks four cube pixels. Four exceeds a limit of 3 and is reported as
    // "4", but does not exceed a limit of 4, so the comparison is strict.
    for (auto const& [limit, flag] : {limit_case{"3", "4"}, limit_case{"4", std::nullopt}}) {
        gen::geometry geometry = gen::b4();
        geometry.set_property("MaxOverIlluminated", limit);
        auto measurement = shot(b4_frame_with({13, 2}, 4091));
        module_of(geometry)->cubalize_raw(measurement, nullptr);
        EXPECT_EQ(text_of(*measurement, "Flag_DataIsOverilluminated"), flag) << limit;
        EXPECT_FALSE(measurement->has_tag("Flag_DataUsesPoorReference")) << limit;
        // The limit decides only about the flag item; the info layer marks the four pixels in both
        // cases.
        EXPECT_EQ(cv::countNonZero(image_of(*measurement, "cube_info_layer")), 4) << limit;
    }
}

TEST(Baltora1Cubes, AssignmentRemovesStaleFlagsButKeepsAnEarlierOverIllumination) {
    auto measurement = shot(gen::b4_raw_frame());
    measurement->addDataElement("Flag_TemperatureMismatchDark", {std::make_shared<data::StringData>("x")});
    // The plain B4 frame has no over-illuminated pixel, so this run has no count of its own to
    // report and a surviving "99" can only be the earlier value.
    measurement->addDataElement("Flag_DataIsOverilluminated", {std::make_shared<data::StringData>("99")});
    module_of(gen::b4())->cubalize_raw(measurement, nullptr);
    EXPECT_TRUE(measurement->has_cube());
    EXPECT_FALSE(measurement->has_tag("Flag_TemperatureMismatchDark"));
    EXPECT_EQ(text_of(*measurement, "Flag_DataIsOverilluminated"), "99");
}

// The dark-subtracted cube of B4, the same on both paths.
void expect_b4_dark_subtraction() {
    auto const module = module_of(gen::b4());
    // A constant frame of 100 gives a dark cube of 100 in every channel, so each plane drops by
    // exactly 100. The smallest result is 900, well clear of the hold at 0.
    auto const dark = raw_reference(*module, frame_of(100));
    auto measurement = shot(gen::b4_raw_frame(), 10.0, true);
    module->cubalize_ds(measurement, dark.get(), nullptr);
    ASSERT_TRUE(cube_of(*measurement));
    EXPECT_EQ(cube_of(*measurement)->capture_mode, data::CaptureMode::Cube_DarkSubtract);
    expect_b4_planes(*measurement, 100);
    EXPECT_EQ(cv::countNonZero(image_of(*measurement, "cube_info_layer")), 0);
    EXPECT_TRUE(has_step(*measurement, "Cubalize_DS"));
    EXPECT_TRUE(measurement->has_tag("DISTANCE_ZOOM_USED"));
    EXPECT_TRUE(measurement->has_tag("preview"));

    // Below the tolerance of 5 counts the pixel is flagged; the value is held at 0 either way.
    for (auto const& [raw, flag] : {std::pair{94, 8}, std::pair{97, 0}}) {
        // Sensor sample (0, 0) feeds channel 0 of cube pixel (0, 0). A raw 94 gives −6, beyond the
        // tolerance, and sets 8; a raw 97 gives −3, which is tolerated and leaves the info at 0.
        auto low = shot(b4_frame_with({0, 0}, static_cast<std::uint16_t>(raw)));
        module->cubalize_ds(low, dark.get(), nullptr);
        EXPECT_EQ(cube_array<std::uint16_t>(*low)->at(0, 0, 0), 0) << raw;
        EXPECT_EQ(info_at(*low, 0, 0), flag) << raw;
    }

    // A saturated dark sample becomes a dark problem of the pixel.
    cv::Mat saturated = frame_of(100);
    saturated.at<std::uint16_t>(0, 0) = 4095;
    auto const saturated_dark = raw_reference(*module, saturated);
    // In the dark's own info layer the saturation is bit 1. After the subtraction the measurement
    // must hold exactly 8, so the bit is moved and not copied along.
    EXPECT_EQ(info_at(*saturated_dark, 0, 0) & 1, 1);
    auto flagged = shot(gen::b4_raw_frame());
    module->cubalize_ds(flagged, saturated_dark.get(), nullptr);
    EXPECT_EQ(info_at(*flagged, 0, 0), 8);
}

TEST(Baltora1Cubes, DarkSubtractionOnTheGpuPath) { expect_b4_dark_subtraction(); }

TEST(Baltora1Cubes, DarkSubtractionOnTheCpuPathGivesTheSameCube) {
    HSPEX_IN_FRESH_PROCESS(use_cpu(); expect_b4_dark_subtraction());
}

// Dark references that the module cannot use: nothing is stored.
TEST(Baltora1Cubes, UnusableDarksStoreNothing) {
    auto const module = module_of(gen::b4());
    auto const without_cube = shot(frame_of(100));
    // The cube itself has the fitting 6 rows; only the info layer added next has 5, so the case
    // isolates the check of that layer.
    auto const odd_info = crafted_dark<std::uint16_t>(100, std::nullopt);
    odd_info->addDataElement("cube_info_layer", {data::genericdata_from_mat(cv::Mat::zeros(5, 8, CV_16UC1))});
    struct unusable {
        char const* name;
        measurement_ptr dark;
        std::vector<std::string> logged;
    };
    // The first two cases must be refused silently. The others must log exactly the listed texts,
    // in this order.
    std::vector<unusable> const cases{
        {"no dark", nullptr, {}},
        {"a dark without cube", without_cube, {}},
        {"a dark of other rows",
         crafted_dark<std::uint16_t>(100, 0, {}, 5),
         {"The dark reference does not fit the cube size; no dark-subtracted cube is made."}},
        {"a dark whose info layer has other rows",
         odd_info,
         {"The dark reference does not fit the cube size; no dark-subtracted cube is made."}},
        {"a dark of a uint32 cube",
         crafted_dark<std::uint32_t>(100, 0),
         {"loaded cube has unknown format(Baltora1::load_cube)",
          "Failed to load cube data! Measurement may be corrupted."}},
    };
    for (auto const& each : cases) {
        // The capture lives for one pass of the loop, so records of one case cannot count towards
        // the next.
        hspex_test::scoped_capture capture;
        auto measurement = shot(gen::b4_raw_frame());
        module->cubalize_ds(measurement, each.dark.get(), nullptr);
        EXPECT_FALSE(measurement->has_cube()) << each.name;
        EXPECT_FALSE(measurement->has_tag("cube_info_layer")) << each.name;
        EXPECT_FALSE(measurement->has_tag("preview")) << each.name;
        std::vector<std::string> logged = capture.texts();
        // Records starting with "cubalize - " are not part of the expectation. After they are
        // dropped the comparison is exact, so an empty list demands that nothing else was logged.
        std::erase_if(logged, [](std::string const& text) { return text.starts_with("cubalize - "); });
        EXPECT_EQ(logged, each.logged) << each.name;
    }
}

// With the integration-time correction the dark is scaled by measurement ÷ dark.
void expect_corrected_darks() {
    auto const module = module_of(gen::b4());
    auto const dark = raw_reference(*module, frame_of(100), 10.0);
    // 20 ms against a dark of 10 ms gives a ratio of 2, so the dark of 100 takes away 200.
    auto twice = shot(gen::b4_raw_frame(), 20.0);
    module->cubalize_ds(twice, dark.get(), nullptr);
    expect_b4_planes(*twice, 200);

    // Twenty times a dark of 2000 lies far above every count: 0 and flagged, not a wrapped difference.
    auto const bright = raw_reference(*module, frame_of(2000), 10.0);
    auto long_shot = shot(gen::b4_raw_frame(), 200.0);
    module->cubalize_ds(long_shot, bright.get(), nullptr);
    // 100000 is not the scaled dark, which is 2000 × 20 = 40000; it merely makes every expected
    // value 0. A wrapped uint16 difference would show as 1000 − 40000 + 65536 = 26536 instead.
    expect_b4_planes(*long_shot, 100000);
    cv::Mat const info = image_of(*long_shot, "cube_info_layer");
    // 48 is every pixel of the 8 × 6 layer, and each must hold 8 alone with no other bit.
    EXPECT_EQ(cv::countNonZero(info == 8), 48);
}

TEST(Baltora1Cubes, CorrectedDarkOnTheGpuPath) {
    HSPEX_IN_FRESH_PROCESS(correct_integration_times(); expect_corrected_darks());
}

TEST(Baltora1Cubes, CorrectedDarkOnTheCpuPath) {
    HSPEX_IN_FRESH_PROCESS(use_cpu(); correct_integration_times(); expect_corrected_darks());
}

// An integration time of 0 gives no ratio: the dark is subtracted as it is, with one warning per module.
void expect_unscaled_dark_without_a_ratio() {
    auto const module = module_of(gen::b4());
    hspex_test::scoped_capture capture;
    // The same unusable time comes twice to show that the second call subtracts correctly but adds
    // no further warning.
    for (double const dark_time : {0.0, 0.0}) {
        auto const dark = raw_reference(*module, frame_of(100), dark_time);
        auto measurement = shot(gen::b4_raw_frame(), 20.0);
        module->cubalize_ds(measurement, dark.get(), nullptr);
        expect_b4_planes(*measurement, 100);
    }
    // Here the measurement has the zero, so the plain quotient would be 0 and would cancel the
    // dark. The full 100 must still be subtracted.
    auto zero_shot = shot(gen::b4_raw_frame(), 0.0);
    module->cubalize_ds(zero_shot, raw_reference(*module, frame_of(100), 10.0).get(), nullptr);
    expect_b4_planes(*zero_shot, 100);
    auto const texts = capture.texts();
    EXPECT_EQ(std::ranges::count(texts, "The integration times give no usable ratio; the dark is subtracted unscaled."),
              1);
    // Another module warns on its own.
    hspex_test::scoped_capture other;
    // The capture `other` starts after the first module's last call, so the single warning in it
    // comes from the second module.
    auto const second = module_of(gen::b4());
    auto measurement = shot(gen::b4_raw_frame(), 20.0);
    second->cubalize_ds(measurement, raw_reference(*second, frame_of(100), 0.0).get(), nullptr);
    EXPECT_EQ(std::ranges::count(other.texts(),
                                 "The integration times give no usable ratio; the dark is subtracted unscaled."),
              1);
}

TEST(Baltora1Cubes, ADarkWithoutIntegrationTimeIsUsedUnscaled) {
    // The correction must be switched on, because without it no ratio is applied to the dark and
    // the fallback would go untested.
    HSPEX_IN_FRESH_PROCESS(correct_integration_times(); expect_unscaled_dark_without_a_ratio());
}

// The element types meet on one scale: an 8-bit dark counts sixteen-fold against a 16-bit cube, a 16-bit dark
// a sixteenth (truncated) against an 8-bit cube; dark flags move their saturation bit to the dark bit.
void expect_cpu_type_pairs() {
    auto const module = module_of(gen::b4());
    auto sixteen = shot(gen::b4_raw_frame());
    // The dark value 10 counts as 10 × 16 = 160. Its flags 5 are 4 + 1: the 1 becomes 8 and the 4
    // stays, which gives the 12 expected in every pixel.
    module->cubalize_ds(sixteen, crafted_dark<std::uint8_t>(10, 5).get(), nullptr);
    expect_b4_planes(*sixteen, 160);
    EXPECT_EQ(cv::countNonZero(image_of(*sixteen, "cube_info_layer") == 12), 48);

    cv::Mat eight_bit;
    gen::b4_raw_frame().convertTo(eight_bit, CV_8U, 1.0 / 16);
    // Scaling the frame to 8 bits rounds each sample, so the expected values are taken from a raw
    // cube of the same frame instead of the plane formula.
    auto raw_cube = shot(eight_bit);
    module->cubalize_raw(raw_cube, nullptr);
    auto eight = shot(eight_bit);
    // 33 / 16 is 2.06 and truncates to 2, the amount each element must lose against the raw cube.
    // The flag 1 turns into 8.
    module->cubalize_ds(eight, crafted_dark<std::uint16_t>(33, 1).get(), nullptr);
    auto const before = cube_array<std::uint8_t>(*raw_cube);
    auto const after = cube_array<std::uint8_t>(*eight);
    ASSERT_TRUE(before && after);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c)
            for (int k = 0; k < 4; ++k) EXPECT_EQ(after->at(r, c, k), before->at(r, c, k) - 2) << r << c << k;
    EXPECT_EQ(cv::countNonZero(image_of(*eight, "cube_info_layer") == 8), 48);
}

TEST(Baltora1Cubes, CpuDarkOfTheOtherElementType) { HSPEX_IN_FRESH_PROCESS(use_cpu(); expect_cpu_type_pairs()); }

// The CPU path reads its tolerance once per process.
void expect_tolerance_read_once() {
    // The tolerance is forced before the module makes its first cube, so that 2 is the value the
    // process keeps.
    common::settings_file::instance("").force_property("dark_underflow_tolerance_counts", "2");
    auto const module = module_of(gen::b4());
    auto const dark = raw_reference(*module, frame_of(100));
    // A raw 97 lies 3 below the dark, beyond a tolerance of 2 but within 10. The second pass would
    // leave the pixel unflagged if the later setting were read.
    for (char const* later : {"2", "10"}) {
        common::settings_file::instance("").force_property("dark_underflow_tolerance_counts", later);
        auto low = shot(b4_frame_with({0, 0}, 97));
        module->cubalize_ds(low, dark.get(), nullptr);
        EXPECT_EQ(info_at(*low, 0, 0), 8) << later;
    }
}

TEST(Baltora1Cubes, TheCpuPathKeepsItsFirstTolerance) {
    HSPEX_IN_FRESH_PROCESS(use_cpu(); expect_tolerance_read_once());
}

TEST(Baltora1Cubes, ADarkWithoutInfoLayerStaysUsable) {
    auto const module = module_of(gen::b4());
    auto dark = raw_reference(*module, frame_of(100));
    // A missing info layer is accepted, unlike one of the wrong size, which makes the dark
    // unusable.
    dark->del_Data("cube_info_layer");
    auto measurement = shot(gen::b4_raw_frame());
    module->cubalize_ds(measurement, dark.get(), nullptr);
    expect_b4_planes(*measurement, 100);
}

TEST(Baltora1Cubes, EightThreadsMakeIdenticalCubes) {
    // All threads share this one module, while each pass makes its own measurement. The expected
    // cube is finished before the first thread starts and is only read afterwards.
    auto const module = module_of(gen::b4());
    auto reference = shot(gen::b4_raw_frame());
    module->cubalize_raw(reference, nullptr);
    cv::Mat const expected = cube_matrix(*reference);
    std::atomic<int> differing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto measurement = shot(gen::b4_raw_frame());
                module->cubalize_raw(measurement, nullptr);
                cv::Mat const made = cube_matrix(*measurement);
                // Size and type are compared first because cv::norm throws on matrices that do not
                // match, and an exception leaving a thread would end the process.
                if (made.size() != expected.size() || made.type() != expected.type() ||
                    cv::norm(made, expected, cv::NORM_INF) != 0.0)
                    ++differing;
            }
        });
    // The threads hold references to locals of this test, so they must all be joined before the
    // count is read and the scope ends.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(differing.load(), 0);
}

}  // namespace
}  // namespace vexlar::mods::baltora::testing
