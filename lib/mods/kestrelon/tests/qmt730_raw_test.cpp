// Raw cubes of the Kestrelon module: extraction, placement, flags, sensor metrics and dark reference values.
#include "qmt730_fixture.hpp"

#include "vexlar/common/data_enums.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/device/device.hpp"

#include "hspex_test/calling_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/gate.hpp"
#include "hspex_test/watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace vexlar::mods::kestrelon {
namespace {

using namespace testing;

// The cube, its flag layer, the metrics and the dark reference map are all added to the
// measurement in place, so callers read every result from the returned object. An exception from
// the extraction passes through to the caller.
std::shared_ptr<data::Measurement> raw_cube(gen::calibration const& c, cv::Mat const& frame) {
    auto m = shot(c, frame);
    module_of(c)->cubalize_raw(m, nullptr);
    return m;
}

// The generator computes the expected cube independently in grid order, and placed_cube then
// rearranges it into the module's output order. A tolerance of one count allows for fractional
// results that are cut to integers.
TEST(QMT730Raw, TheRealisticFormsRawCubeIsTheGeneratorsWithinOneCount) {
    gen::calibration const c = gen::realistic();
    cv::Mat const frame = gen::raw_frame_linear(c);
    auto const m = raw_cube(c, frame);
    auto const array = array_of<std::uint16_t>(*m, "cube");
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->getColumns(), 50u);
    EXPECT_EQ(array->getRows(), 50u);
    ASSERT_EQ(array->getChannels(), 100u);
    std::vector<double> const expected = gen::placed_cube(c, gen::expected_cube(c, frame, 4064));
    ASSERT_EQ(array->length(), expected.size());
    // Every grid point is fed: nothing is compared against an unwritten 0.
    EXPECT_GT(*std::min_element(expected.begin(), expected.end()), 100);
    // Deviations are counted and reported once, since a check per element would mean 50 * 50 * 100
    // = 250000 of them and could flood the log on a failure.
    std::size_t apart = 0;
    double furthest = 0;
    for (std::size_t e = 0; e < expected.size(); ++e) {
        double const difference = std::abs(array->get_data()[e] - expected[e]);
        furthest = std::max(furthest, difference);
        apart += difference > 1;
    }
    EXPECT_EQ(apart, 0u) << "largest difference " << furthest;
    // The flag layer has one word per grid point, 50 * 50 = 2500, whatever the channel count.
    EXPECT_EQ(values_of<std::uint16_t>(*m, "cube_info_layer"), std::vector<std::uint16_t>(2500, 0));
}

// The cube is compared with two separate expectations, the closed form k3_f and the generator's
// extraction from the frame, so an error in one of them does not go unnoticed. All matches are
// exact here, unlike in the realistic form.
TEST(QMT730Raw, K3OnFGivesTheGeneratorsCubeAndItsItems) {
    gen::calibration const c = gen::k3();
    cv::Mat const frame = gen::raw_frame_f(c);
    auto m = shot(c, frame, gen::pan_frame(c, 10));
    auto const module = module_of(c);
    // The capture has to exist before the extraction, because the dark reference lines checked at
    // the end are logged during it.
    debug_capture capture;
    module->cubalize_raw(m, nullptr);

    auto const cube = cube_of(*m);
    ASSERT_NE(cube, nullptr);
    EXPECT_EQ(cube->capture_mode, data::CaptureMode::Cube_Raw);
    EXPECT_EQ(cube->bit_depth, 12);
    EXPECT_EQ(*cube->wavelengths, (std::vector<std::uint32_t>{500, 600, 700, 800}));
    auto const array = std::dynamic_pointer_cast<data::GenericData<std::uint16_t const> const>(cube->data);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->getColumns(), 3u);
    EXPECT_EQ(array->getRows(), 3u);
    EXPECT_EQ(array->getChannels(), 4u);
    std::vector<double> const expected = gen::expected_cube(c, frame, 4064);
    for (unsigned u = 0; u < 3; ++u) {
        for (unsigned v = 0; v < 3; ++v) {
            for (unsigned j = 0; j < 4; ++j) {
                EXPECT_EQ(array->at(u, v, j), gen::k3_f(u, v, j)) << u << v << j;
                // The expected values are stored by u, then v, then channel: u = 1, v = 2, j = 3
                // is element (1 * 3 + 2) * 4 + 3 = 23.
                EXPECT_EQ(array->at(u, v, j), expected[(u * 3 + v) * 4 + j]) << u << v << j;
            }
        }
    }
    auto const info = array_of<std::uint16_t>(*m, "cube_info_layer");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getColumns(), 3u);
    EXPECT_EQ(info->getRows(), 3u);
    EXPECT_EQ(info->getChannels(), 1u);
    EXPECT_EQ(values_of<std::uint16_t>(*m, "cube_info_layer"), std::vector<std::uint16_t>(9, 0));
    // The metrics are stored as text with six decimals, so the comparison is on strings and
    // depends on that formatting.
    EXPECT_EQ(text_of(*m, "SPEC_RAW_AVG"), "346.500000");
    EXPECT_EQ(text_of(*m, "SPEC_RAW_OI_CNT"), "0");
    EXPECT_EQ(text_of(*m, "SPEC_RAW_OI_FRAC"), "0.000000");
    // The flag is absent rather than stored as "0" when too few points are over-illuminated, so
    // readers can test for its presence alone.
    EXPECT_FALSE(m->has_tag("Flag_DataIsOverilluminated"));
    // The raw mode also prepares the pan image when the measurement brings a pan frame.
    EXPECT_TRUE(m->has_tag("pan"));

    auto const map = array_of<std::uint16_t>(*m, "DarkRefValueMap");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->getColumns(), 2u);
    EXPECT_EQ(map->getRows(), 2u);
    // (column, row)
    EXPECT_EQ(map->at(0, 0, 0), 159);
    EXPECT_EQ(map->at(1, 0, 0), 499);
    EXPECT_EQ(map->at(0, 1, 0), 0);
    EXPECT_EQ(map->at(1, 1, 0), 533);
    std::vector<std::string> lines;
    // Other debug lines are filtered out, but the order of the remaining ones still counts. They
    // name the row first, the reverse of the map's index order: at(1, 0, 0) = 499 is logged as
    // 0/1.
    for (auto const& text : capture.texts())
        if (text.starts_with("Dark Ref Value")) lines.push_back(text);
    EXPECT_EQ(lines, (std::vector<std::string>{"Dark Ref Value 0/0 159", "Dark Ref Value 0/1 499",
                                               "Dark Ref Value 1/0 0", "Dark Ref Value 1/1 533"}));
}

TEST(QMT730Raw, TurnedAndFlippedCubesPlaceEachGridPointByTheGeometry) {
    struct geometry_case {
        char const* rotation;
        bool flip_x;
        // Row and column of grid point (x, y) in a 3 × 3 cube.
        std::function<std::pair<unsigned, unsigned>(unsigned, unsigned)> place;
    };
    for (geometry_case const &t : {geometry_case{"rot90", false,
                                                 [](unsigned x, unsigned y) {
                                                     // Grid point (0, 0) lands in row 2, column 0, and
                                                     // (2, 0) in row 2, column 2, the same rule as for
                                                     // the pan window.
                                                     return std::pair{2 - y, x};
                                                 }},
                                   geometry_case{"rot0", true,
                                                 [](unsigned x, unsigned y) {
                                                     return std::pair{2 - x, y};
                                                 }},
                                   geometry_case{"rot270", true, [](unsigned x, unsigned y) {
                                                     // A plain rot270 places the point at (y, 2 - x), and
                                                     // the flip then mirrors the resulting row. Flipping
                                                     // before the turn would give (y, x) instead, so this
                                                     // case fixes the order of the two steps: (0, 0) must
                                                     // land at (2, 2).
                                                     return std::pair{2 - y, 2 - x};
                                                 }}}) {
        gen::calibration c = gen::k3();
        c.cube_rotation = t.rotation;
        c.flip_x = t.flip_x;
        auto const m = raw_cube(c, gen::raw_frame_f(c));
        auto const cube = cube_of(*m);
        ASSERT_NE(cube, nullptr) << t.rotation;
        auto const array = std::dynamic_pointer_cast<data::GenericData<std::uint16_t const> const>(cube->data);
        for (unsigned x = 0; x < 3; ++x)
            for (unsigned y = 0; y < 3; ++y)
                for (unsigned j = 0; j < 4; ++j) {
                    auto const [row, column] = t.place(x, y);
                    EXPECT_EQ(array->at(row, column, j), gen::k3_f(x, y, j)) << t.rotation << t.flip_x << x << y << j;
                }
    }
}

// A missing raw frame is no error and one that is too small throws, while one that is too wide is
// logged and skipped. In all three cases the pan items are present, because the pan image is made
// before the raw frame is examined.
TEST(QMT730Raw, FramesThatAreMissingSmallerOrWiderGiveNoCube) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    std::vector<std::string> const pan_items{"pan", "pan_ch", "pan_info_layer"};

    auto m = shot(c, {}, gen::pan_frame(c));
    module->cubalize_raw(m, nullptr);
    EXPECT_EQ(names_of(*m), pan_items);

    auto narrow = shot(c, cv::Mat(64, 63, CV_16UC1, cv::Scalar(5)), gen::pan_frame(c));
    try {
        module->cubalize_raw(narrow, nullptr);
        ADD_FAILURE() << "a 63-column frame was taken";
    } catch (common::exception_not_implemented const& error) {
        EXPECT_EQ(message_of(error), "preview mode not implemented for this camera model");
    }
    // The throw leaves the pan items in the measurement, so a caller that catches it holds a
    // partly filled measurement. Neither the cube nor the raw metrics have been added by then.
    auto expected = pan_items;
    expected.push_back("spec_ch");
    EXPECT_EQ(names_of(*narrow), expected);

    // Rows longer than the calibration's would be read with its row length, shearing the cube.
    auto wide = shot(c, cv::Mat(64, 72, CV_16UC1, cv::Scalar(5)), gen::pan_frame(c));
    debug_capture capture;
    module->cubalize_raw(wide, nullptr);
    EXPECT_EQ(names_of(*wide), expected);
    EXPECT_TRUE(contains(capture.texts(), "Unknown format for raw."));
}

// F with a pixel of 4064 read by channel 2 of each of the first `points` grid points.
cv::Mat with_bright_points(gen::calibration const& c, unsigned points) {
    // Points are numbered by u, then v. Grid point (u, v) reads channel 2 at row 15 + 8v, column
    // 12 + 8u + 2, so p = 4 is (1, 1) and brightens row 23, column 22.
    std::vector<gen::pixel> pixels;
    for (unsigned p = 0; p < points; ++p)
        pixels.push_back({static_cast<int>(15 + 8 * (p % 3)), static_cast<int>(14 + 8 * (p / 3)), 4064});
    return gen::with_pixels(gen::raw_frame_f(c), pixels);
}

// The flag layer marks a point even while the count is within the limit; the measurement flag and
// the warning appear once the count exceeds it. Four points therefore give four marked words and
// no flag, and five give the flag "5".
TEST(QMT730Raw, OverIlluminatedGridPointsAreFlaggedAndCountedBeyondTheLimit) {
    gen::calibration const c = gen::k3();  // MaxOverIlluminated 4
    auto const module = module_of(c);
    for (unsigned const points : {4u, 5u}) {
        auto m = shot(c, with_bright_points(c, points));
        // A flag left over from an earlier step must be removed by the extraction, whether or not
        // the new cube is over-illuminated.
        m->addDataElement("Flag_DataUsesPoorReference", {std::make_shared<data::StringData>("9")});
        hspex_test::scoped_capture capture;
        module->cubalize_raw(m, nullptr);
        auto const words = values_of<std::uint16_t>(*m, "cube_info_layer");
        ASSERT_EQ(words.size(), 9u);
        // The whole layer is compared, so a bright pixel that also marked a neighbouring point
        // would fail here.
        for (unsigned p = 0; p < 9; ++p) EXPECT_EQ(words[(p / 3) * 3 + p % 3], p < points ? 1 : 0) << points << p;
        bool const beyond = points > 4;
        EXPECT_EQ(text_of(*m, "Flag_DataIsOverilluminated"), beyond ? "5" : "");
        EXPECT_EQ(contains(capture.texts(), "Cube is over-illuminated at 5 spectra"), beyond);
        EXPECT_FALSE(m->has_tag("Flag_DataUsesPoorReference"));
    }
}

// The metrics need no frame of the calibration's size, so 2 × 2 pixels are enough. The mean is (0
// + 100 + 4064 + 4095) / 4 = 2064.75. The value 4064 itself counts as over-illuminated, which
// gives 2 pixels of 4 and a fraction of 0.5.
TEST(QMT730Raw, SensorMetricsCoverTheWholeRawFrame) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    cv::Mat frame(2, 2, CV_16UC1);
    frame.at<std::uint16_t>(0, 0) = 0;
    frame.at<std::uint16_t>(0, 1) = 100;
    frame.at<std::uint16_t>(1, 0) = 4064;
    frame.at<std::uint16_t>(1, 1) = 4095;
    auto m = shot(c, frame);
    module->addRawSensorMetrics(m);
    EXPECT_EQ(text_of(*m, "SPEC_RAW_AVG"), "2064.750000");
    EXPECT_EQ(text_of(*m, "SPEC_RAW_OI_CNT"), "2");
    EXPECT_EQ(text_of(*m, "SPEC_RAW_OI_FRAC"), "0.500000");

    // Without a raw frame the call logs an error and adds no metrics, rather than storing zeros
    // that could pass for a measurement.
    auto empty = shot(c, {});
    hspex_test::scoped_capture capture;
    module->addRawSensorMetrics(empty);
    EXPECT_TRUE(names_of(*empty).empty());
    auto const entries = capture.entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](auto const& e) {
        return e.level == common::level::error && e.text == "Raw sensor image not available, can't compute metrics.";
    }));
}

TEST(QMT730Raw, SpectrumValuesAreTruncatedAndHeldWithinSixteenBits) {
    // Three pixels of 30000 sum to 90000, which does not fit 16 bits. The result must stop at
    // 65535 instead of wrapping to 90000 - 65536 = 24464. A process of its own keeps the changed
    // setting away from the other tests.
    HSPEX_IN_FRESH_PROCESS({
        set_settings({{"kestrelon_truncate_spec", "false"}});
        gen::calibration c = gen::k3();
        c.do_sum = true;
        c.width = 3;
        auto const m = raw_cube(c, gen::raw_frame(c, 30000));
        EXPECT_EQ(values_of<std::uint16_t>(*m, "cube"), std::vector<std::uint16_t>(36, 65535));
    });
    gen::calibration c = gen::k3();
    // With a width of two and no summing, the value is a mean: one pixel of 2469 gives 2469 / 2 =
    // 1234.5. Rounding up would store 1235, so 1234 proves truncation.
    c.width = 2;
    cv::Mat const frame = gen::with_pixels(gen::raw_frame(c), {{15, 12, 2469}});
    // This guards the premise: if the generator's layout changed and the mean were no longer a
    // half, the next check would prove nothing.
    ASSERT_EQ(gen::expected_cube(c, frame, 4064)[0], 1234.5);
    EXPECT_EQ(values_of<std::uint16_t>(*raw_cube(c, frame), "cube")[0], 1234);
}

// Frames that end before the reference blocks still give a cube. Their pixels are all 100, so the
// four zeros cannot come from reading the frame; the map keeps its size and reports 0 for a block
// it cannot read.
TEST(QMT730Raw, DarkReferenceBlocksBeyondTheFrameAreZero) {
    for (auto const& [columns, rows] : {std::pair{20u, 20u}, std::pair{25u, 40u}, std::pair{40u, 25u}}) {
        gen::calibration const c = gen::regular(3, 4, 6, 6, columns, rows);
        auto const m = raw_cube(c, gen::raw_frame(c, 100));
        ASSERT_NE(cube_of(*m), nullptr) << columns << " × " << rows;
        EXPECT_EQ(values_of<std::uint16_t>(*m, "DarkRefValueMap"), std::vector<std::uint16_t>(4, 0))
            << columns << " × " << rows;
    }
}

TEST(QMT730Raw, TheHostBackEndGivesTheSameItems) {
    gen::calibration const c = gen::k3();
    // Every array the raw mode makes, in the memory kinds it makes them in.
    auto const arrays = [&] {
        auto m = shot(c, gen::raw_frame_f(c), gen::pan_frame_f(c));
        module_of(c)->cubalize_raw(m, nullptr);
        std::vector<std::vector<std::uint16_t>> made;
        for (char const* name : {"cube", "cube_info_layer", "pan_info_layer", "DarkRefValueMap"})
            made.push_back(values_of<std::uint16_t>(*m, name));
        auto const pan = values_of<std::uint8_t>(*m, "pan");
        // The 8-bit pan values are widened so that all arrays fit one container and compare in a
        // single step; they end up at index 4.
        made.emplace_back(pan.begin(), pan.end());
        return made;
    };
    auto const without = arrays();
    // These sizes, 3 * 3 * 4 and 8 * 8, rule out that two empty results compare as equal.
    ASSERT_EQ(without[0].size(), 36u);
    ASSERT_EQ(without[4].size(), 64u);
    // The back end is selected for a whole process, so the switch happens in a fresh one and
    // before any array is made there. The reference arrays come from the back end used by default.
    HSPEX_IN_FRESH_PROCESS({
        device::use_host_backend();
        EXPECT_EQ(arrays(), without);
    });
}

TEST(QMT730Raw, ThreadsSharingOneModuleGetIdenticalCubes) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    cv::Mat const frame = gen::raw_frame_f(c);
    // The reference cube is made before any thread starts, so it cannot be affected by concurrent
    // use.
    std::vector<std::uint16_t> const expected = values_of<std::uint16_t>(*raw_cube(c, frame), "cube");
    hspex_test::gate start;
    // The vector has its final size before the threads start. Each thread holds a reference to its
    // own element, which growing the vector would invalidate, and no lock is needed as no two
    // threads share an element.
    std::vector<std::vector<std::vector<std::uint16_t>>> cubes(8);
    std::vector<std::thread> threads;
    for (auto& made : cubes) {
        threads.emplace_back([&] {
            // Every thread waits here until the gate opens, so the extractions overlap instead of
            // running one after another as the threads are created.
            start.pass();
            for (int n = 0; n < 50; ++n) {
                auto m = shot(c, frame);
                module->cubalize_raw(m, nullptr);
                made.push_back(values_of<std::uint16_t>(*m, "cube"));
            }
        });
    }
    start.open();
    // Joining must come first, as the results are read without synchronisation afterwards.
    for (auto& thread : threads) thread.join();
    for (auto const& made : cubes) {
        ASSERT_EQ(made.size(), 50u);
        for (auto const& cube : made) EXPECT_EQ(cube, expected);
    }
}

// The extraction logs its flagged points while it holds the module's buffers; an application's callback may
// assemble a cube with the same module then.
TEST(QMT730Raw, ALogCallbackDuringTheExtractionMayAssembleAnotherCubeWithTheModule) {
    HSPEX_IN_FRESH_PROCESS({
        debug_capture const log;
        gen::calibration const c = gen::k3();
        auto const module = module_of(c);
        cv::Mat const flagged = gen::raw_frame(c, 4064);  // every point at the 12-bit over-illumination threshold
        std::vector<std::uint16_t> const expected = values_of<std::uint16_t>(*raw_cube(c, flagged), "cube");
        std::atomic<bool> armed{true};
        std::vector<std::uint16_t> inner;
        hspex_test::scoped_calling_sink const sink("OI ASSPIX LINE: 3", [&] {
            // The inner extraction logs the same line and calls this again. Disarming with an
            // atomic exchange lets the first call through and ends the recursion there.
            if (!armed.exchange(false)) return;
            auto m = shot(c, flagged);
            module->cubalize_raw(m, nullptr);
            inner = values_of<std::uint16_t>(*m, "cube");
        });
        auto const outer = hspex_test::within_watchdog<std::vector<std::uint16_t>>([&] {
            // If the module held a lock while logging, the inner call would wait for itself. The
            // watchdog turns such a hang into a failure.
            auto m = shot(c, flagged);
            module->cubalize_raw(m, nullptr);
            return values_of<std::uint16_t>(*m, "cube");
        });
        EXPECT_FALSE(armed);
        EXPECT_EQ(outer, expected);
        EXPECT_EQ(inner, expected);
    });
}

}  // namespace
}  // namespace vexlar::mods::kestrelon
