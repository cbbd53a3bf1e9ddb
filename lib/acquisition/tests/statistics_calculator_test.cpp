/*
 * Tests statistics_calculator, which smooths the frame period and the share of delivered frames
 * and logs both at intervals. A manual clock advanced in milliseconds drives most tests, so each
 * expected value can be worked out by hand as old value times weight plus new value times the
 * remaining weight. A capturing sink collects the log lines. The last two tests cover locking:
 * reading the statistics from inside a log call, and resetting them from a second thread.
 */
#include "vexlar/acquisition/statistics_calculator.hpp"

#include "manual_clock.hpp"

#include "vexlar/common/log.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using hspex_test::capturing_sink;
using test::manual_clock;

// Keeps only the statistics lines, so that other messages in the capture do not disturb the
// counts.
std::vector<capturing_sink::entry> lines_of(std::vector<capturing_sink::entry> const& entries) {
    std::vector<capturing_sink::entry> lines;
    std::ranges::copy_if(entries, std::back_inserter(lines),
                         [](auto const& entry) { return entry.text.starts_with("From camera"); });
    return lines;
}

TEST(StatisticsCalculator, SmoothsThePeriodAndLogsOnceTheIntervalHasPassed) {
    hspex_test::scoped_capture capture;
    manual_clock clock;
    statistics_calculator statistics(clock.function());
    EXPECT_EQ(statistics.frame_period_ms(), 1000.0);
    EXPECT_EQ(statistics.delivered_share(), 1.0);

    clock.advance(40);
    statistics.display_fps(1.0, 1);
    // 1000 × 0.75 + 40 × 0.25 = 760. The start value of 1000 is not above 1000, so the weight is
    // 0.75, not 0.5.
    EXPECT_DOUBLE_EQ(statistics.frame_period_ms(), 760.0);
    EXPECT_TRUE(lines_of(capture.entries()).empty());

    clock.advance(10001);
    statistics.display_fps(0.0, 1);
    // 760 × 0.75 + 10001 × 0.25 = 3070.25, and the share is 1 × 0.75 + 0 × 0.25 = 0.75. The line
    // shows these as 1000 / 3070.25 = 0.33 Hz and 25 % defective.
    EXPECT_DOUBLE_EQ(statistics.frame_period_ms(), 3070.25);
    EXPECT_DOUBLE_EQ(statistics.delivered_share(), 0.75);
    EXPECT_EQ(lines_of(capture.entries()),
              (std::vector<capturing_sink::entry>{
                  {common::level::info, "From camera  0.33 Hz | Defective:  25.00%", "hspex_libs"}}));

    // The interval starts again at the line just logged.
    clock.advance(10000);
    statistics.display_fps(1.0, 1);
    // Exactly 10000 ms after the last line is not enough; the interval must be exceeded.
    EXPECT_EQ(lines_of(capture.entries()).size(), 1u);
}

TEST(StatisticsCalculator, WeightsFollowThePeriod) {
    // Lower bound of the period (exclusive) and the weight of the old period above it.
    struct band {
        double above;
        double old;
    };
    // Ordered from the highest bound down, because the search below takes the first match. The
    // weights are floats widened to double: a plain 0.82 would differ by more than
    // EXPECT_DOUBLE_EQ allows. The bound of -1 catches every remaining period.
    std::vector<band> const bands = {{1000, 0.5},
                                     {200, 0.75},
                                     {100, static_cast<double>(0.82f)},
                                     {50, static_cast<double>(0.92f)},
                                     {-1, static_cast<double>(0.99f)}};
    manual_clock clock;
    statistics_calculator statistics(clock.function());
    clock.advance(3000);
    statistics.display_fps(1.0, 1);  // 1000 × 0.75 + 3000 × 0.25: above 1000
    std::vector<bool> seen(bands.size(), false);
    // The period starts at 1500 and shrinks to 750, 562.5 and so on, falling below 50 after about
    // twenty calls, so 120 calls pass through all bands.
    for (int call = 0; call < 120; ++call) {
        double const before = statistics.frame_period_ms();
        statistics.display_fps(1.0, 1);  // no time has passed: the period shrinks by the old weight
        auto const band = std::ranges::find_if(bands, [&](auto const& item) { return before > item.above; });
        seen[static_cast<std::size_t>(band - bands.begin())] = true;
        EXPECT_DOUBLE_EQ(statistics.frame_period_ms(), before * band->old) << before;
    }
    EXPECT_EQ(std::ranges::count(seen, true), static_cast<long>(bands.size()));
}

TEST(StatisticsCalculator, AnAveragingCountOfZeroCountsAsOne) {
    manual_clock clock;
    statistics_calculator statistics(clock.function());
    clock.advance(40);
    statistics.display_fps(1.0, 0);
    EXPECT_DOUBLE_EQ(statistics.frame_period_ms(), 760.0);
}

TEST(StatisticsCalculator, ResetRestoresTheStartValuesButNotTheLogTime) {
    hspex_test::scoped_capture capture;
    manual_clock clock;
    statistics_calculator statistics(clock.function());
    clock.advance(9000);
    statistics.display_fps(0.0, 1);
    statistics.reset();
    EXPECT_EQ(statistics.frame_period_ms(), 1000.0);
    EXPECT_EQ(statistics.delivered_share(), 1.0);
    // 9000 + 1001 = 10001 ms since the start: the line appears only because reset() left the log
    // time alone.
    clock.advance(1001);
    statistics.display_fps(1.0, 1);
    EXPECT_EQ(lines_of(capture.entries()).size(), 1u);
    EXPECT_DOUBLE_EQ(statistics.frame_period_ms(), 1000 * 0.75 + 1001 * 0.25);
}

// A log sink that reads the statistics while their line is being logged.
class reading_sink : public capturing_sink {
public:
    explicit reading_sink(statistics_calculator& statistics) : capturing_sink("reading"), statistics(statistics) {}
    void log(format_t const& format, common::level value, std::string const& channel) override {
        // If the line were logged while a lock needed by this getter was held, the call would
        // block here.
        read = statistics.frame_period_ms();
        capturing_sink::log(format, value, channel);
    }
    statistics_calculator& statistics;
    std::atomic<double> read{0};
};

TEST(StatisticsCalculator, TheLogLineIsWrittenWithoutHoldingTheStatistics) {
    manual_clock clock;
    statistics_calculator statistics(clock.function());
    auto owned = std::make_unique<reading_sink>(statistics);
    // The reference is taken before ownership moves to the logger, and is valid only until the
    // sink is removed.
    auto& sink = *owned;
    get_logger().add_sink(std::move(owned));
    clock.advance(10001);
    statistics.display_fps(1.0, 1);
    double const read = sink.read.load();  // removing the sink destroys it
    get_logger().remove_sink("reading");
    // The sink already sees the new period, 3250.25, so the update is complete before the line is
    // logged.
    EXPECT_DOUBLE_EQ(read, 1000 * 0.75 + 10001 * 0.25);
}

TEST(StatisticsCalculator, ResetsFromAnotherThreadAreSerialised) {
    statistics_calculator statistics;
    std::atomic<bool> done{false};
    std::thread resetter([&] {
        while (!done) statistics.reset();
    });
    for (int i = 0; i < 20000; ++i) statistics.display_fps(0.5, 2);
    // Must be set before join(), or the resetting thread would loop for ever.
    done = true;
    resetter.join();
    double const share = statistics.delivered_share();
    // Each call blends in 0.5 and each reset restores 1, so any properly serialised mix stays
    // between the two.
    EXPECT_GE(share, 0.5);
    EXPECT_LE(share, 1.0);
}

}  // namespace
}  // namespace vexlar::acquisition
