/*
 * Runs Worker730 on small synthetic calibrations and compares the cube, flags and count it
 * produces with values worked out by hand and with the forward model in gen::expected_cube. A
 * calibration is written out as two text tables, parsed into arrays and handed to make_worker; an
 * `extraction` then owns the buffers that the worker fills from a frame. Those buffers keep their
 * contents between runs, and several tests depend on what was left in them. Settings are
 * process-wide and take effect at the first extraction, so tests that change them run in a fresh
 * process and set them before extracting.
 */
#include "vexlar/mods/kestrelon/worker730.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/gate.hpp"
#include "hspex_test/kestrelon_calibration.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/numeric.hpp"
#include "vexlar/common/settings_file.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::mods::kestrelon {
namespace {

namespace gen = hspex_test::kestrelon;

// A pixel exactly at this value already counts as bright; the frames below use 4064 itself to show
// it.
constexpr std::uint16_t twelve_bit_threshold = 4064;

struct table {
    // Row after row in one block. Copies of a table share the block, so a write through one of
    // them shows in the others and in a worker built from it later.
    std::shared_ptr<double> values;
    std::uint32_t rows = 0;
};

// A table as the module parses it.
table parse(std::string const& text) {
    int columns = -1, rows = -1;
    auto values = common::loadCSV<double>(text, columns, rows, ';');
    return {std::move(values), static_cast<std::uint32_t>(rows)};
}

std::unique_ptr<Worker730> make_worker(gen::calibration const& c, table const& assigned, table const& dispersion) {
    // Two rows describe one point, so the integer division drops an odd last row: 1001 rows are
    // passed on as 1000. A calibration that leaves the sum mode open gets a worker that averages.
    return std::make_unique<Worker730>(c.grid_x, c.grid_y, c.max_distance, c.max_points, assigned.values,
                                       assigned.rows / 2 * 2, dispersion.values, dispersion.rows, c.raw_columns,
                                       c.raw_rows, c.step, c.rotation, c.shift_x, c.shift_y, c.width, c.readout_offset,
                                       c.row_offset, c.column_offset, c.do_sum.value_or(false));
}

std::unique_ptr<Worker730> make_worker(gen::calibration const& c) {
    return make_worker(c, parse(gen::assigned_pixel_table(c)), parse(gen::dispersion_table(c)));
}

// The buffers the module owns, zeroed as it allocates them.
struct extraction {
    // The cube runs by grid column, then grid row, then channel. The point values run the other
    // way round, channel first: channel j of point k lies at j × points + k.
    std::vector<double> cube, points;
    std::vector<std::uint16_t> point_flags, pixel_flags;
    // After a full run, the number of flagged grid points. While points are being extracted the
    // same variable counts flagged point spectra.
    std::uint32_t count = 0;

    // The grid side is used twice because the worker accepts only square grids. It is widened to
    // size_t before multiplying, so the product is not formed in 32 bits.
    explicit extraction(gen::calibration const& c)
        : cube(std::size_t{c.grid_x} * c.grid_x * c.channels.size()),
          points(c.points.size() * c.channels.size()),
          point_flags(c.points.size()),
          pixel_flags(std::size_t{c.grid_x} * c.grid_x) {}

    // A null frame is allowed: the cube is then rebuilt from the point values already in the
    // buffers.
    void run(Worker730 const& worker, std::uint16_t const* frame, std::uint16_t threshold = twelve_bit_threshold,
             bool preview = false) {
        worker.calc(frame, cube.data(), points.data(), &count, threshold, point_flags.data(), pixel_flags.data(),
                    preview);
    }

    // For the 3 × 3 grid with four channels, channel 2 of grid point (1, 1) lies at (1 × 3 + 1) ×
    // 4 + 2 = 18.
    double value(gen::calibration const& c, unsigned u, unsigned v, std::size_t j) const {
        return cube[(std::size_t{u} * c.grid_x + v) * c.channels.size() + j];
    }
    std::uint16_t flag(gen::calibration const& c, unsigned u, unsigned v) const {
        return pixel_flags[std::size_t{u} * c.grid_x + v];
    }
};

// Builds a new worker each time, so the threshold passed here is the one it sees first. The worker
// gets a bare pointer and no row stride, so the rows of the frame must lie in memory without gaps.
extraction extract(gen::calibration const& c, cv::Mat const& frame, std::uint16_t threshold = twelve_bit_threshold) {
    extraction e(c);
    e.run(*make_worker(c), frame.ptr<std::uint16_t>(), threshold);
    return e;
}

void expect_cube_near(std::vector<double> const& actual, std::vector<double> const& expected, double tolerance) {
    // Stops before the loop could index past the shorter vector. It leaves only this helper; the
    // calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "element " << i;
}

// Sets extraction settings of a fresh process before its first extraction.
void set_settings(std::vector<std::pair<std::string, std::string>> const& properties) {
    // Changes the one instance the whole process shares, and nothing here puts the old value back.
    for (auto const& [id, value] : properties) common::settings_file::instance("").force_property(id, value);
}

// Debug lines of a fresh process, captured from its start.
struct debug_capture {
    // The member below is constructed before this body runs, so the capture is already listening
    // when the level drops to debug. The level is not restored.
    debug_capture() { set_global_loglevel(common::level::debug); }
    hspex_test::scoped_capture capture;

    std::vector<std::string> lines_starting(std::string const& prefix) const {
        std::vector<std::string> lines;
        for (auto const& text : capture.texts())
            if (text.starts_with(prefix)) lines.push_back(text);
        return lines;
    }
};

std::string message_of(common::exception_base const& error) { return get_msgid(error.message); }

// One dimension below the raw 64 × 64 is enough for a preview. A frame larger in both, such as 65
// × 70, is none.
TEST(Worker730, check_preview_is_true_only_for_a_frame_smaller_than_the_raw_frame) {
    auto const worker = make_worker(gen::k3());
    EXPECT_FALSE(worker->check_preview(64, 64));
    EXPECT_FALSE(worker->check_preview(65, 70));
    EXPECT_TRUE(worker->check_preview(63, 64));
    EXPECT_TRUE(worker->check_preview(64, 63));
}

TEST(Worker730, a_zero_frame_gives_a_zero_cube_without_flags) {
    auto const c = gen::k3();
    auto const e = extract(c, gen::raw_frame(c));
    EXPECT_TRUE(std::ranges::all_of(e.cube, [](double x) { return x == 0; }));
    EXPECT_TRUE(std::ranges::all_of(e.point_flags, [](auto f) { return f == 0; }));
    EXPECT_TRUE(std::ranges::all_of(e.pixel_flags, [](auto f) { return f == 0; }));
    EXPECT_EQ(e.count, 0u);
}

// The test frame holds 10 × row + column. Grid point (u, v) starts at row 15 + 8v, column 12 + 8u,
// and channel j lies j columns on, so channel 2 of (1, 1) reads row 23, column 22 and gives 252.
// The positions are whole pixels, which is why exact equality holds.
TEST(Worker730, channel_j_of_a_k3_grid_point_reads_the_pixel_at_its_offset_along_the_streak) {
    auto const c = gen::k3();
    cv::Mat const frame = gen::raw_frame_f(c);
    auto const e = extract(c, frame);
    for (unsigned u = 0; u < 3; ++u)
        for (unsigned v = 0; v < 3; ++v)
            for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(e.value(c, u, v, j), gen::k3_f(u, v, j)) << u << v << j;
    EXPECT_EQ(e.cube, gen::expected_cube(c, frame, twelve_bit_threshold));
    EXPECT_TRUE(std::ranges::all_of(e.pixel_flags, [](auto f) { return f == 0; }));
    EXPECT_EQ(e.count, 0u);
}

// A pixel of 4064 at row 23, column 22: channel 2 of grid point (1, 1) reads it with weight 1, channel 1 with 0.
cv::Mat k3_with_bright_pixel(gen::calibration const& c) {
    return gen::with_pixels(gen::raw_frame_f(c), {{23, 22, twelve_bit_threshold}});
}

TEST(Worker730, a_bright_pixel_flags_the_grid_point_whose_streak_reads_it) {
    auto const c = gen::k3();
    auto const e = extract(c, k3_with_bright_pixel(c));
    for (unsigned u = 0; u < 3; ++u)
        for (unsigned v = 0; v < 3; ++v) EXPECT_EQ(e.flag(c, u, v), u == 1 && v == 1 ? 1 : 0) << u << v;
    // The point spectrum is flagged first, the grid point it feeds takes the flag over, and the
    // count then reports one grid point.
    EXPECT_EQ(e.point_flags[gen::point_of(c, 1, 1)], 1);
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(e.value(c, 1, 1, 2), 4064);
}

TEST(Worker730, only_channels_within_the_configured_range_mark_a_bright_pixel) {
    // Channel 2 reads the pixel with weight 1 and channel 1 with weight 0: both count as reading it.
    struct case_t {
        char const* key;
        char const* value;
        std::uint16_t flag;
    };
    // A minimum of 3 leaves out both channels that touch the pixel, so nothing is flagged. A
    // maximum of 1 leaves out channel 2 but keeps channel 1, whose zero weight is still enough.
    for (case_t const& t : {case_t{"il_pos_min", "3", 0}, case_t{"il_pos_max", "1", 1}, case_t{"il_pos_min", "1", 1}}) {
        HSPEX_IN_FRESH_PROCESS({
            set_settings({{t.key, t.value}});
            auto const c = gen::k3();
            auto const e = extract(c, k3_with_bright_pixel(c));
            EXPECT_EQ(e.flag(c, 1, 1), t.flag);
            EXPECT_EQ(e.count, t.flag);
        });
    }
}

TEST(Worker730, a_point_feeds_a_grid_point_only_when_nearer_than_the_maximum_distance) {
    // The limit is 2 and exclusive: 2.0 no longer feeds, 1.999 does. Distance 0 is included
    // because an inverse-distance weight would be infinite there, which the isfinite check further
    // down would show.
    for (double const distance : {2.0, 1.999, 0.0}) {
        SCOPED_TRACE(distance);
        auto c = gen::k3();
        // Moves only the position along the row. The start stays put, and the streak goes on
        // reading the same pixels.
        c.points[gen::point_of(c, 0, 0)].position_column = gen::grid_point(c, 0, 0).x + distance;
        // Its streak starts with a bright pixel.
        cv::Mat const frame = gen::with_pixels(gen::raw_frame_f(c), {{15, 12, twelve_bit_threshold}});
        auto const e = extract(c, frame);
        bool const fed = distance < 2;
        // The point is flagged whether or not it feeds a grid point; only the transfer depends on
        // distance.
        EXPECT_EQ(e.point_flags[gen::point_of(c, 0, 0)], 1);
        EXPECT_EQ(e.flag(c, 0, 0), fed ? 1 : 0);
        for (std::size_t j = 0; j < 4; ++j)
            EXPECT_EQ(e.value(c, 0, 0, j), fed ? (j == 0 ? 4064 : gen::k3_f(0, 0, j)) : 0) << j;
        EXPECT_TRUE(std::ranges::all_of(e.cube, [](double x) { return std::isfinite(x); }));
        expect_cube_near(e.cube, gen::expected_cube(c, frame, twelve_bit_threshold), 1e-9);
    }
}

TEST(Worker730, the_first_candidates_in_table_order_share_the_inverse_distance_weights) {
    auto c = gen::k3();
    // Two places for neighbours: the point at distance 1 and the one at 1.5 fill them, as they
    // come first in the table. The third is nearest but gets no place, and its 1000 would show at
    // once if it did.
    c.max_points = 2;
    cv::Point2d const g = gen::grid_point(c, 0, 0);
    std::size_t const own = gen::point_of(c, 0, 0);
    // At distance 1.5, its streak far from every other one; then one at distance 0.5 that comes too late.
    std::size_t const second = gen::add_point(c, {40, 50, 1, g.x + 1.5, g.y});
    std::size_t const late = gen::add_point(c, {40, 56, 1, g.x, g.y + 0.5});
    cv::Mat frame = gen::with_streak(c, gen::raw_frame(c), own, 100);
    frame = gen::with_streak(c, frame, second, 400);
    frame = gen::with_streak(c, frame, late, 1000);
    auto const e = extract(c, frame);
    // The inverse distances are 1 and 1/1.5 = 0.667. Divided by their sum they give 0.6 and 0.4,
    // so each channel holds 0.6 × 100 + 0.4 × 400 = 220.
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(e.value(c, 0, 0, j), 0.6 * 100 + 0.4 * 400, 1e-9) << j;
    expect_cube_near(e.cube, gen::expected_cube(c, frame, twelve_bit_threshold), 1e-9);

    // A candidate exactly on the grid point takes all the weight.
    c.points[own].position_column = g.x;
    auto const on_point = extract(c, frame);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(on_point.value(c, 0, 0, j), 100) << j;
}

TEST(Worker730, outside_sum_mode_the_samples_across_the_streak_are_divided_by_the_width) {
    // Width 4 sums five samples.
    auto c = gen::k3();
    c.width = 4;
    cv::Mat const frame = gen::raw_frame(c, 100);
    auto const e = extract(c, frame);
    // Five samples of 100 divided by the width of 4 give 125, not 100, because the divisor is the
    // width and not the number of samples.
    EXPECT_TRUE(std::ranges::all_of(e.cube, [](double x) { return x == 125; }));
    EXPECT_EQ(e.cube, gen::expected_cube(c, frame, twelve_bit_threshold));
}

// Sum mode over three rows of 2000 around every streak.
gen::calibration k3_summing() {
    auto c = gen::k3();
    // Width 3 reads one row on either side of the streak's own, and the three samples are added
    // without a division.
    c.width = 3;
    c.do_sum = true;
    return c;
}

cv::Mat k3_bright_bands(gen::calibration const& c) {
    cv::Mat frame = gen::raw_frame(c);
    // Streaks run along rows 15, 23 and 31, so the bands cover 14 to 16, 22 to 24 and 30 to 32,
    // exactly the rows that are summed.
    for (int v = 0; v < 3; ++v)
        for (int row = 14 + 8 * v; row <= 16 + 8 * v; ++row) frame.row(row).setTo(2000);
    return frame;
}

void expect_summed(double value, std::uint16_t flag) {
    auto const c = k3_summing();
    cv::Mat const frame = k3_bright_bands(c);
    auto const e = extract(c, frame);
    EXPECT_TRUE(std::ranges::all_of(e.cube, [&](double x) { return x == value; }));
    EXPECT_TRUE(std::ranges::all_of(e.pixel_flags, [&](auto f) { return f == flag; }));
    // All nine grid points share one flag, so the count is 9 or 0.
    EXPECT_EQ(e.count, flag * 9u);
}

TEST(Worker730, sum_mode_caps_a_channel_at_the_threshold_and_flags_it_in_any_channel) {
    // The sum, 3 × 2000 = 6000, passes the threshold although no single pixel does. A minimum of 5
    // excludes all four channels from marking bright pixels, yet the flag still appears, so
    // capping does not follow that range.
    HSPEX_IN_FRESH_PROCESS({
        set_settings({{"il_pos_min", "5"}});
        expect_summed(4064, 1);
    });
    expect_summed(4064, 1);
    // Holds the reference model to the same cap, since other sum-mode tests rely on it.
    EXPECT_EQ(gen::expected_cube(k3_summing(), k3_bright_bands(k3_summing()), twelve_bit_threshold),
              std::vector<double>(9 * 4, 4064));
}

TEST(Worker730, sum_mode_without_truncation_keeps_the_sum) {
    // Without the cap the full 6000 stays in the cube and no flag is raised, as flagging in this
    // mode goes with the capping.
    HSPEX_IN_FRESH_PROCESS({
        set_settings({{"kestrelon_truncate_spec", "false"}});
        expect_summed(6000, 0);
    });
}

TEST(Worker730, the_first_point_never_reaches_the_cube_and_the_last_is_never_extracted) {
    auto c = gen::k3();
    std::size_t const points = c.points.size(), last = points - 1;
    // The own points of grid points (0, 0) and (1, 1) become the first and the last; sentinels take their places.
    std::swap(c.points.front(), c.points[gen::point_of(c, 0, 0)]);
    std::swap(c.points.back(), c.points[gen::point_of(c, 1, 1)]);
    cv::Mat const frame = gen::with_pixels(gen::raw_frame_f(c), {{15, 12, 4064}, {23, 22, 4064}});
    extraction e(c);
    // What the caller left for the last point.
    for (std::size_t j = 0; j < 4; ++j) e.points[j * points + last] = 7;
    e.point_flags[last] = 1;
    e.run(*make_worker(c), frame.ptr<std::uint16_t>());
    // The first point is extracted and flagged like others, but it does not feed grid point (0,
    // 0), which stays 0 and unflagged below.
    EXPECT_EQ(e.point_flags[0], 1);
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(e.value(c, 0, 0, j), 0) << j;
        // The last point is not extracted, so the 7 and the flag left by the caller reach the
        // cube, not the bright pixel its streak would read.
        EXPECT_EQ(e.value(c, 1, 1, j), 7) << j;
        EXPECT_EQ(e.value(c, 2, 1, j), gen::k3_f(2, 1, j)) << j;
    }
    EXPECT_EQ(e.flag(c, 0, 0), 0);
    EXPECT_EQ(e.flag(c, 1, 1), 1);
    // Only grid point (1, 1) counts; the flag of the first point has no grid point to pass to.
    EXPECT_EQ(e.count, 1u);
}

TEST(Worker730, a_single_point_spectrum_gives_a_zero_cube) {
    auto c = gen::k3();
    // The only point is first and last at once, so it is neither extracted nor used.
    c.points = {c.points[gen::point_of(c, 0, 0)]};
    extraction e(c);
    // One point with four channels. Its values must come through untouched.
    e.points = {5, 5, 5, 5};
    e.run(*make_worker(c), gen::raw_frame_f(c).ptr<std::uint16_t>());
    EXPECT_EQ(e.points, (std::vector<double>{5, 5, 5, 5}));
    EXPECT_TRUE(std::ranges::all_of(e.cube, [](double x) { return x == 0; }));
    EXPECT_TRUE(std::ranges::all_of(e.pixel_flags, [](auto f) { return f == 0; }));
    EXPECT_EQ(e.count, 0u);
}

TEST(Worker730, a_sample_whose_next_row_rounds_up_reads_the_row_after_it) {
    // Row 15 + (1 − 2^-49) = 16 − 2^-49: r0 = 15, but r + 1 rounds to 17, so r1 = 17 with the weights 2^-49 and
    // −2^-49, as the rule gives them; one grid row down, 23 + (1 − 2^-49) rounds to 24 and reads row 24.
    auto c = gen::k3();
    c.row_offset = 1 - 0x1p-49;
    cv::Mat const frame = gen::raw_frame_f(c);
    auto const e = extract(c, frame);
    for (unsigned u = 0; u < 3; ++u) {
        for (std::size_t j = 0; j < 4; ++j) {
            int const column = 12 + 8 * static_cast<int>(u) + static_cast<int>(j);
            double const rows_apart = frame.at<std::uint16_t>(15, column) - frame.at<std::uint16_t>(17, column);
            // Both weights have the same size and opposite signs, so the result is nearly zero.
            // The frame grows by 10 per row, which makes the difference −20 and the value −20 ×
            // 2^-49.
            EXPECT_DOUBLE_EQ(e.value(c, u, 0, j), rows_apart * 0x1p-49) << u << j;
            EXPECT_EQ(e.value(c, u, 1, j), frame.at<std::uint16_t>(24, column)) << u << j;
        }
    }
}

TEST(Worker730, every_variant_extracts_what_the_forward_geometry_of_its_calibration_gives) {
    struct case_t {
        char const* what;
        std::function<void(gen::calibration&)> change;
    };
    // The first two entries replace the whole calibration; the others adjust the standard one.
    // Each covers a part of the geometry that the exact tests with whole pixels leave out.
    std::vector<case_t> const cases{
        {"20 x 20 raw frame", [](gen::calibration& c) { c = gen::regular(2, 8, 4, 4, 20, 20); }},
        {"5 x 5 grid, fractional step", [](gen::calibration& c) { c = gen::regular(5, 6.5, 10, 12, 48, 48); }},
        {"fractional offsets and stretch",
         [](gen::calibration& c) {
             c.channels = {{0.5, 0}, {0.55, 0.5}, {0.6, 1.25}, {0.65, 2.75}, {0.7, 3}};
             for (auto& p : c.points) p.stretch = 1.2;
         }},
        {"width 3 with readout, row and column offsets",
         [](gen::calibration& c) {
             c.width = 3;
             c.readout_offset = 0.5;
             c.row_offset = 0.25;
             c.column_offset = -0.75;
         }},
        {"three neighbours within 5",
         [](gen::calibration& c) {
             c.max_points = 3;
             c.max_distance = 5;
             cv::Point2d const g = gen::grid_point(c, 1, 1);
             gen::add_point(c, {40, 50, 1, g.x, g.y + 3});
             gen::add_point(c, {44, 54, 2, g.x - 2.5, g.y - 2.5});
         }},
        {"sum mode, width 2",
         [](gen::calibration& c) {
             c.do_sum = true;
             c.width = 2;
         }},
        {"turned by half a degree",
         [](gen::calibration& c) {
             c.rotation = 0.5;
             c.max_distance = 3;
         }},
    };
    for (case_t const& t : cases) {
        SCOPED_TRACE(t.what);
        auto c = gen::k3();
        t.change(c);
        cv::Mat frame = gen::raw_frame_f(c);
        // Alternate points, without the first and the last, get streaks from 3010 upwards.
        // Neighbouring grid points then differ clearly, so a mixed-up neighbour or a wrong weight
        // shows, while no value reaches the threshold.
        for (std::size_t k = 1; k + 1 < c.points.size(); k += 2)
            frame = gen::with_streak(c, frame, k, 3000 + 10.0 * static_cast<double>(k));
        auto const e = extract(c, frame);
        expect_cube_near(e.cube, gen::expected_cube(c, frame, twelve_bit_threshold), 1e-9);
        // Guards against a comparison that passes only because both cubes are empty.
        EXPECT_TRUE(std::ranges::any_of(e.cube, [](double x) { return x > 3000; }));
    }
}

TEST(Worker730, a_preview_frame_is_refused_before_anything_is_written) {
    auto const c = gen::k3();
    auto const worker = make_worker(c);
    extraction e(c);
    // Sevens instead of zeros, so that a buffer merely cleared before the refusal would be noticed
    // as well.
    std::ranges::fill(e.cube, 7.0);
    std::ranges::fill(e.points, 7.0);
    std::ranges::fill(e.point_flags, 7);
    std::ranges::fill(e.pixel_flags, 7);
    e.count = 7;
    // A deep copy of the vectors and the count, to compare with after the throw.
    extraction const before = e;
    cv::Mat const frame = gen::raw_frame_f(c);
    try {
        e.run(*worker, frame.ptr<std::uint16_t>(), twelve_bit_threshold, true);
        ADD_FAILURE() << "no exception";
    } catch (common::exception_not_implemented const& error) {
        EXPECT_EQ(message_of(error), "preview mode not implemented for this camera model");
        EXPECT_EQ(error.code, 1u);
    }
    EXPECT_EQ(e.cube, before.cube);
    EXPECT_EQ(e.points, before.points);
    EXPECT_EQ(e.point_flags, before.point_flags);
    EXPECT_EQ(e.pixel_flags, before.pixel_flags);
    EXPECT_EQ(e.count, before.count);
}

TEST(Worker730, a_null_frame_rebuilds_the_cube_from_the_point_buffer_as_it_is) {
    auto const c = gen::k3();
    auto const worker = make_worker(c);
    extraction e(c);
    cv::Mat const frame = k3_with_bright_pixel(c);
    e.run(*worker, frame.ptr<std::uint16_t>());
    extraction const first = e;
    // Spoils the cube but not the point values, so the equality with the first cube below proves
    // that it was rebuilt.
    std::ranges::fill(e.cube, -1.0);
    e.run(*worker, nullptr);
    EXPECT_EQ(e.points, first.points);
    EXPECT_EQ(e.point_flags, first.point_flags);
    EXPECT_EQ(e.cube, first.cube);
    EXPECT_EQ(e.pixel_flags, first.pixel_flags);
    // Counted anew from the kept point flags, not added to the earlier 1.
    EXPECT_EQ(e.count, 1u);
}

TEST(Worker730, the_first_99_flagged_points_are_logged_then_one_truncation_line) {
    HSPEX_IN_FRESH_PROCESS({
        debug_capture const log;
        auto const c = gen::regular(12, 8, 16, 16, 112, 112);
        auto const worker = make_worker(c);
        cv::Mat const frame = gen::raw_frame(c, twelve_bit_threshold);
        extraction e(c);
        // During the extraction the count counts flagged point spectra; afterwards flagged grid points.
        std::uint32_t flagged_points = 0;
        worker->Im2Frame(frame.ptr<std::uint16_t>(), &flagged_points, e.points.data(), twelve_bit_threshold,
                         e.point_flags.data());
        EXPECT_EQ(flagged_points, 144u);
        std::vector<std::string> expected;
        for (std::size_t k = 1; k <= 99; ++k) expected.push_back("OI ASSPIX LINE: " + std::to_string(2 * k + 1));
        expected.push_back("OI output truncated.");
        EXPECT_EQ(log.lines_starting("OI "), expected);
        e.run(*worker, frame.ptr<std::uint16_t>());
        EXPECT_EQ(e.count, 144u);
    });
}

TEST(Worker730, a_selected_offset_across_the_streak_reads_that_sample_alone) {
    // One row up lowers the frame value by 10: channel 2 of grid point (1, 1) reads row 22 and
    // gives 242 instead of 252.
    HSPEX_IN_FRESH_PROCESS({
        // Width 1: offsets up to 1 past the half width are accepted.
        set_settings({{"kestrelon_select_spec", "1"}});
        auto const c = gen::k3();
        auto const e = extract(c, gen::raw_frame_f(c));
        // One across a streak that runs along its row is the row above.
        for (unsigned u = 0; u < 3; ++u)
            for (unsigned v = 0; v < 3; ++v)
                for (std::size_t j = 0; j < 4; ++j)
                    EXPECT_EQ(e.value(c, u, v, j), gen::k3_f(u, v, j) - 10) << u << v << j;
    });
}

// Runs two extractions that must both fail with this message.
template <class Error>
void expect_every_extraction_fails(std::string const& message) {
    auto const c = gen::k3();
    auto const worker = make_worker(c);
    cv::Mat const frame = gen::raw_frame_f(c);
    extraction e(c);
    // Tries the same worker twice, because a first failure must not leave it in a state in which
    // the next call passes. An exception of another type leaves this function and fails the test.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            e.run(*worker, frame.ptr<std::uint16_t>());
            ADD_FAILURE() << "no exception at attempt " << attempt;
        } catch (Error const& error) {
            EXPECT_EQ(message_of(error), message);
            EXPECT_EQ(error.code, 1u);
        }
    }
}

TEST(Worker730, a_selected_offset_beyond_one_past_the_half_width_fails_every_extraction) {
    // The limit holds on both sides of the streak.
    for (char const* value : {"2", "-2"}) {
        HSPEX_IN_FRESH_PROCESS({
            set_settings({{"kestrelon_select_spec", value}});
            expect_every_extraction_fails<common::exception_invalid_value>(
                "Invalid value for property 'kestrelon_select_spec'.");
        });
    }
}

TEST(Worker730, fine_tuning_at_its_limit_moves_every_sample) {
    // 2.01 itself is accepted. Channel 0 of grid point (0, 0) moves from column 12 to 14.01 and
    // reads 164.01 instead of 162, interpolated between two columns, hence the tolerance.
    HSPEX_IN_FRESH_PROCESS({
        set_settings({{"kestrelon_fintune_offset_x", "2.01"}});
        auto const c = gen::k3();
        auto const e = extract(c, gen::raw_frame_f(c));
        // F rises by one per column.
        for (unsigned u = 0; u < 3; ++u)
            for (unsigned v = 0; v < 3; ++v)
                for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(e.value(c, u, v, j), gen::k3_f(u, v, j) + 2.01, 1e-9);
    });
}

TEST(Worker730, fine_tuning_beyond_its_limit_fails_every_extraction_after_logging_the_values) {
    struct case_t {
        char const* key;
        char const* value;
        // The log lines of one attempt in the order they are written, the y offset before the x
        // offset.
        std::vector<std::string> lines;
    };
    // 2.02 lies just past the limit. A nan is false in any ordered comparison, so a check written
    // only as "greater than the limit" would let it through.
    std::vector<case_t> const cases{
        {"kestrelon_fintune_offset_x", "2.02", {"settings_y_off = 0.000000", "settings_x_off = 2.020000"}},
        {"kestrelon_fintune_offset_x", "nan", {"settings_y_off = 0.000000", "settings_x_off = nan"}},
        {"kestrelon_fintune_offset_y", "-2.5", {"settings_y_off = -2.500000", "settings_x_off = 0.000000"}},
    };
    // Both attempts of the helper log the values before they fail, so the expected lines appear
    // twice.
    for (case_t const& t : cases) {
        HSPEX_IN_FRESH_PROCESS({
            debug_capture const log;
            set_settings({{t.key, t.value}});
            expect_every_extraction_fails<common::exception_invalid_value>("Fine-tuning option values exceed limits.");
            std::vector<std::string> twice = t.lines;
            twice.insert(twice.end(), t.lines.begin(), t.lines.end());
            EXPECT_EQ(log.lines_starting("settings_"), twice);
        });
    }
}

TEST(Worker730, calibrations_the_extraction_cannot_serve_are_refused) {
    struct case_t {
        char const* what;
        std::function<void(gen::calibration&)> change;
    };
    // A width of 0 would be the divisor outside sum mode. A side of 2^31 gives 2^62 grid points,
    // and with four channels of 8 bytes each the cube would need 2^67 bytes, more than 64 bits can
    // address.
    std::vector<case_t> const cases{
        {"unequal grid sides", [](gen::calibration& c) { c.grid_y = 2; }},
        {"no point spectra", [](gen::calibration& c) { c.points.clear(); }},
        {"width 0 outside sum mode", [](gen::calibration& c) { c.width = 0; }},
        {"a grid whose cube cannot be addressed", [](gen::calibration& c) { c.grid_x = c.grid_y = 1u << 31; }},
        {"the largest grid", [](gen::calibration& c) { c.grid_x = c.grid_y = 0xffffffffu; }},
    };
    for (case_t const& t : cases) {
        auto c = gen::k3();
        t.change(c);
        EXPECT_THROW(make_worker(c), common::exception_corrupted_calibration) << t.what;
    }
    auto const c = gen::k3();
    table const assigned = parse(gen::assigned_pixel_table(c)), dispersion = parse(gen::dispersion_table(c));
    // A negative number, a nan and one beyond 32 bits: none of them can become a count of
    // neighbours.
    for (double const max_points : {-1.0, std::nan(""), 1e10}) {
        EXPECT_THROW(Worker730(3, 3, 2, max_points, assigned.values, assigned.rows, dispersion.values, dispersion.rows,
                               64, 64, 8, 0, 16, 16, 1, 0, 0, 0, false),
                     common::exception_corrupted_calibration)
            << max_points;
    }
    // The row count stays valid here and in the next check, so the null pointer alone is the
    // reason for the refusal.
    EXPECT_THROW(Worker730(3, 3, 2, 1, nullptr, assigned.rows, dispersion.values, dispersion.rows, 64, 64, 8, 0, 16, 16,
                           1, 0, 0, 0, false),
                 common::exception_corrupted_calibration);
    EXPECT_THROW(Worker730(3, 3, 2, 1, assigned.values, assigned.rows, nullptr, dispersion.rows, 64, 64, 8, 0, 16, 16,
                           1, 0, 0, 0, false),
                 common::exception_corrupted_calibration);
}

TEST(Worker730, in_sum_mode_a_width_of_0_reads_one_sample) {
    auto c = gen::k3();
    c.width = 0;
    // Sum mode does not divide by the width, so 0 is allowed here and leaves just the sample on
    // the streak itself.
    c.do_sum = true;
    cv::Mat const frame = gen::raw_frame_f(c);
    auto const e = extract(c, frame);
    for (unsigned u = 0; u < 3; ++u)
        for (unsigned v = 0; v < 3; ++v)
            for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(e.value(c, u, v, j), gen::k3_f(u, v, j));
    EXPECT_EQ(e.cube, gen::expected_cube(c, frame, twelve_bit_threshold));
}

TEST(Worker730, a_streak_without_length_reads_its_start_in_every_channel) {
    auto c = gen::k3();
    // A reference into the calibration, so the changes below reach the worker built from it.
    gen::point_spectrum& p = c.points[gen::point_of(c, 0, 0)];
    // Table positions are one higher than raw pixels, so this puts the start exactly on the
    // position. The streak then has no direction to step along, and each channel reads row 15,
    // column 16, which holds 166.
    p.start_column = p.position_column - 1;
    p.start_row = p.position_row - 1;
    cv::Mat const frame = gen::raw_frame_f(c);
    auto const e = extract(c, frame);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(e.value(c, 0, 0, j), 10 * 15 + 16) << j;
    EXPECT_EQ(e.cube, gen::expected_cube(c, frame, twelve_bit_threshold));
}

TEST(Worker730, samples_that_are_not_numbers_or_lie_far_out_read_nothing) {
    // Values of point (0, 0)'s two table rows: start column + 1, start row + 1, stretch; position.
    struct case_t {
        std::size_t cell;
        double value;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    auto const c = gen::k3();
    cv::Mat const frame = gen::raw_frame_f(c);
    // A nan or 1e300 cannot become a pixel index, and an unusable position cannot feed a grid
    // point. Either way grid point (0, 0) reads 0, while another point keeps its value.
    for (case_t const& t :
         {case_t{0, nan}, case_t{1, 1e300}, case_t{0, -1e300}, case_t{2, inf}, case_t{3, nan}, case_t{4, 1e300}}) {
        SCOPED_TRACE(::testing::Message() << "cell " << t.cell << " = " << t.value);
        table const assigned = parse(gen::assigned_pixel_table(c));
        // Six values per point, two rows of three. The write must come before the worker is built
        // from the table.
        assigned.values.get()[6 * gen::point_of(c, 0, 0) + t.cell] = t.value;
        auto const worker = make_worker(c, assigned, parse(gen::dispersion_table(c)));
        extraction e(c);
        e.run(*worker, frame.ptr<std::uint16_t>());
        for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(e.value(c, 0, 0, j), 0) << j;
        EXPECT_EQ(e.value(c, 2, 2, 3), gen::k3_f(2, 2, 3));
        EXPECT_EQ(e.count, 0u);
    }
    // A channel offset that is not a number empties that channel everywhere.
    table const dispersion = parse(gen::dispersion_table(c));
    // Second column of the second row, which is the offset of channel 1. Channel 2 is checked
    // below to show that the damage stays in one channel.
    dispersion.values.get()[2 * 1 + 1] = nan;
    extraction e(c);
    e.run(*make_worker(c, parse(gen::assigned_pixel_table(c)), dispersion), frame.ptr<std::uint16_t>());
    for (unsigned u = 0; u < 3; ++u)
        for (unsigned v = 0; v < 3; ++v) {
            EXPECT_EQ(e.value(c, u, v, 1), 0);
            EXPECT_EQ(e.value(c, u, v, 2), gen::k3_f(u, v, 2));
        }
}

// Point 1 lies at (10, 0) before the turn and its streak reads 1000; point 2 lies at the origin, where every
// turn leaves it, and reads 0. Both feed every grid point, which then holds 1000 × d2 / (d1 + d2).
gen::calibration turning(unsigned side, unsigned shift_x, unsigned shift_y) {
    auto c = gen::k3();
    c.grid_x = c.grid_y = side;
    c.step = 5;
    c.shift_x = shift_x;
    c.shift_y = shift_y;
    // Wide enough for the grid points the test looks from: the one farthest from the origin, (5,
    // 10), is 11.18 away.
    c.max_distance = 12;
    c.max_points = 2;
    c.rotation = 90;
    // Stretch 0: every channel reads the streak's start.
    c.points = {c.points.front(), {30, 2, 0, 10, 0}, {40, 2, 0, 0, 0}, c.points.back()};
    return c;
}

// The distance between grid point (u, v) and point 1, as the cube shows it.
double seen_distance(gen::calibration const& c, unsigned u, unsigned v) {
    // Lights the one pixel where the streak of point 1 starts, row 2 and column 30.
    cv::Mat const frame = gen::with_pixels(gen::raw_frame(c), {{2, 30, 1000}});
    auto const e = extract(c, frame);
    expect_cube_near(e.cube, gen::expected_cube(c, frame, twelve_bit_threshold), 1e-9);
    double const value = e.value(c, u, v, 0);
    // Solves value = 1000 × d2 / (d1 + d2) for d1, with d2 the grid point's distance from the
    // origin. With d2 = 10, a value of 800 gives 10 × 200 / 800 = 2.5. The value must not be 0, so
    // the grid point may not lie at the origin.
    return cv::norm(gen::grid_point(c, u, v)) * (1000 - value) / value;
}

TEST(Worker730, point_positions_turn_by_the_angle_summed_over_the_grid_side) {
    // Distances to three grid points that are not on one line fix the turned position.
    std::pair<unsigned, unsigned> const seen_from[] = {{0, 10}, {5, 10}, {0, 5}};
    // With a side of 3 the point does not land at (0, 10), as a plain quarter turn would have it,
    // but slightly further round at the same distance of 10.
    cv::Point2d const after_three(-0.278904, 9.996110);
    auto const three = turning(3, 0, 0);
    EXPECT_NEAR(cv::norm(gen::turned_position(three, 1) - after_three), 0, 1e-6);
    for (auto const& [x, y] : seen_from) {
        // The step is 5, so dividing a position by 5 gives its grid index: (5, 10) is grid point
        // (1, 2).
        EXPECT_NEAR(seen_distance(three, x / 5, y / 5), cv::norm(after_three - cv::Point2d(x, y)), 1e-6) << x << y;
    }
    cv::Point2d const after_one(0, 10);
    for (auto const& [x, y] : seen_from) {
        // A grid of side 1 has a single point, so the shift moves that point to each viewing place
        // in turn.
        auto const one = turning(1, x, y);
        EXPECT_NEAR(seen_distance(one, 0, 0), cv::norm(after_one - cv::Point2d(x, y)), 1e-6) << x << y;
    }
}

TEST(Worker730, each_worker_judges_bright_pixels_by_the_threshold_of_its_own_first_extraction) {
    auto const twelve_bit = gen::k3();
    auto eight_bit = gen::k3();
    eight_bit.bit_depth = 8;
    auto const first = make_worker(twelve_bit);
    auto const second = make_worker(eight_bit);
    // 254 lies between the two cases: far below 4064, exactly at the level of the second worker.
    cv::Mat const frame = gen::with_pixels(gen::raw_frame(twelve_bit), {{23, 22, 254}});
    extraction a(twelve_bit), b(eight_bit);
    a.run(*first, frame.ptr<std::uint16_t>(), twelve_bit_threshold);
    b.run(*second, frame.ptr<std::uint16_t>(), 254);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(b.count, 1u);
    EXPECT_EQ(b.flag(eight_bit, 1, 1), 1);
    // The first keeps its own, whatever a later call passes.
    a.run(*first, frame.ptr<std::uint16_t>(), 254);
    EXPECT_EQ(a.count, 0u);
}

void expect_configured_bright_level_for_every_worker() {
    set_settings({{"overillumination_threshold", "300"}});
    auto const twelve_bit = gen::k3();
    auto eight_bit = gen::k3();
    eight_bit.bit_depth = 8;
    // The configured 300 must replace both passed thresholds. By 4064 neither pixel would be
    // bright, by 254 both would; only 300 gives a count of one.
    cv::Mat const frame = gen::with_pixels(gen::raw_frame(twelve_bit), {{15, 12, 300}, {23, 22, 299}});
    using run = std::pair<gen::calibration, std::uint16_t>;
    for (auto const& [c, threshold] : {run{twelve_bit, twelve_bit_threshold}, run{eight_bit, 254}}) {
        auto const e = extract(c, frame, threshold);
        EXPECT_EQ(e.count, 1u) << c.bit_depth;
        EXPECT_EQ(e.flag(c, 0, 0), 1) << c.bit_depth;
    }
}

void expect_every_reading_point_bright_at_level_0() {
    set_settings({{"overillumination_threshold", "0"}});
    auto const c = gen::k3();
    auto const e = extract(c, gen::raw_frame(c));
    // The sentinels read no pixel.
    for (std::size_t k = 0; k + 1 < c.points.size(); ++k) EXPECT_EQ(e.point_flags[k], k == 0 ? 0 : 1) << k;
    EXPECT_TRUE(std::ranges::all_of(e.pixel_flags, [](auto f) { return f == 1; }));
    EXPECT_EQ(e.count, 9u);
}

TEST(Worker730, a_configured_bright_level_serves_every_worker_of_the_process) {
    HSPEX_IN_FRESH_PROCESS(expect_configured_bright_level_for_every_worker());
    HSPEX_IN_FRESH_PROCESS(expect_every_reading_point_bright_at_level_0());
}

void extract_on_two_threads_at_once() {
    debug_capture const log;
    auto const c = gen::k3();
    auto const a = make_worker(c);
    auto const b = make_worker(c);
    cv::Mat const frame = gen::raw_frame_f(c);
    extraction on_a(c), on_b(c);
    // Holds both threads back until it opens, so that their first extractions overlap. Each thread
    // has its own worker and buffers; the settings are what they share.
    hspex_test::gate start;
    auto const run = [&](Worker730 const& worker, extraction& e) {
        start.pass();
        e.run(worker, frame.ptr<std::uint16_t>());
    };
    std::thread first([&] { run(*a, on_a); });
    std::thread second([&] { run(*b, on_b); });
    start.open();
    // Both threads must have finished before the log and the buffers are read.
    first.join();
    second.join();
    // One line from two extractions shows that the settings were read once.
    EXPECT_EQ(log.lines_starting("settings_y_off"), std::vector<std::string>{"settings_y_off = 0.000000"});
    EXPECT_EQ(on_a.cube, on_b.cube);
    EXPECT_EQ(on_a.cube, gen::expected_cube(c, frame, twelve_bit_threshold));
}

TEST(Worker730, first_extractions_starting_together_read_the_settings_once) {
    // Needs a process in which nothing has been extracted yet; otherwise the settings would
    // already have been read.
    HSPEX_IN_FRESH_PROCESS(extract_on_two_threads_at_once());
}

}  // namespace
}  // namespace vexlar::mods::kestrelon
