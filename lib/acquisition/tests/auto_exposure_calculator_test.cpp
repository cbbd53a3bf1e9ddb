/*
 * Tests the auto exposure calculator on a clock moved by hand, with metrics that report a chosen
 * deviation. Each test builds a rig, hands measurements over at set times and checks the
 * integration time returned, the log lines or how often the metrics were asked. Calls on one rig
 * build on each other, because the calculator remembers when it last changed the time; a test that
 * needs a clean state takes a new rig.
 */
#include "vexlar/acquisition/auto_exposure_calculator.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using std::chrono::milliseconds;
using time_point = std::chrono::system_clock::time_point;

// A fixed time on a whole second, so results do not depend on the real date and the milliseconds
// of a logged time equal the offset from here.
time_point const start = time_point{} + std::chrono::hours(24 * 365 * 50);

// Only the capture time, counted from `start`, and the integration time differ between
// measurements.
std::shared_ptr<data::Measurement> measurement(int captured_ms, double integration_time) {
    return std::make_shared<data::Measurement>(
        "", "shot", integration_time, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"simproduct", "1234"}),
        start + milliseconds(captured_ms), start, "calib", nullptr, nullptr, nullptr, nullptr, "", "", "", 0, 0, 1, 0,
        data::Measurement::capability_set{}, false, data::OperatingMode::Software, std::nullopt);
}

// A calculator on a clock the test moves, whose metrics report the deviation the test sets.
struct rig {
    // The calculator comes last, so the values its two functions read exist before it is built.
    // Both functions hold the rig's address, so a rig must stay where it was made.
    time_point now = start;
    double deviation = 1.0;
    int metrics_calls = 0;
    AutoExposureCalculator calculator{[this](auto const&) {
                                          ++metrics_calls;
                                          return data::AutoExposureMetrics{deviation, 0.0};
                                      },
                                      [this] { return now; }};

    // A measurement of `old` ms, captured at `at_ms` after the start, handed over at that time.
    std::optional<double> at(int at_ms, double value, double old) {
        // Clock and deviation are set before the call, since calculate reads them through the
        // rig's functions.
        now = start + milliseconds(at_ms);
        deviation = value;
        return calculator.calculate(measurement(at_ms, old), 10.0, 1);
    }
};

// Compares whole log texts; a text that merely contains the wanted one does not count.
bool logged(hspex_test::scoped_capture const& capture, std::string const& text) {
    auto const texts = capture.texts();
    return std::ranges::find(texts, text) != texts.end();
}

TEST(AutoExposureCalculator, CorrectsModeratesAndBounds) {
    // The share of the correction applied fades by 0.99 for each whole second since the last
    // change. Ten seconds leave about 0.904, so 10 ms with a target of 5 ms ends near 5.48; after
    // 400 ms no whole second has passed and the full 5 is expected.
    double const moderation = std::pow(0.99, 10);
    struct row {
        int at_ms;
        double deviation;
        double old;
        std::optional<double> expected;
    };
    std::vector<row> const rows = {
        {400, 2.0, 10.0, 5.0},
        {400, 0.5, 400.0, 500.0},                                    // 800 is bounded
        {400, 0.0, 10.0, 500.0},                                     // infinite, bounded
        {400, 1.02, 10.0, std::nullopt},                             // good enough
        {400, 1.0004, 10.0, std::nullopt},                           // good enough
        {10400, 2.0, 10.0, (1 - moderation) * 10 + moderation * 5},  // ten whole seconds later
    };
    for (auto const& [at_ms, deviation, old, expected] : rows) {
        // A new rig for each row, as the decision of one row would otherwise shift the last change
        // for the next.
        rig test;
        auto const result = test.at(at_ms, deviation, old);
        // Fatal on a mismatch, so the values below are only read when both are there.
        ASSERT_EQ(result.has_value(), expected.has_value()) << deviation;
        if (expected) {
            EXPECT_DOUBLE_EQ(*result, *expected) << deviation;
        }
    }
}

TEST(AutoExposureCalculator, TruncationIsLogged) {
    hspex_test::scoped_capture capture;
    rig test;
    // 400 / 0.5 asks for 800 ms, above the limit of 500.
    test.at(400, 0.5, 400.0);
    EXPECT_TRUE(logged(capture, "Truncating auto exposure to 500.000000"));
}

TEST(AutoExposureCalculator, ADecisionMovesTheLastChangeAndANegativeDeviationDoesNot) {
    {
        rig test;
        // A deviation that is good enough returns no new time, yet it counts as a decision and
        // moves the last change to 400 ms.
        EXPECT_FALSE(test.at(400, 1.02, 10.0));
        // Captured 100 ms after the decision: before the margin of 110 ms after it.
        hspex_test::scoped_capture capture;
        EXPECT_FALSE(test.at(500, 2.0, 10.0));
        // Still 1 from the first call: the second measurement was refused before its metrics were
        // computed.
        EXPECT_EQ(test.metrics_calls, 1);
        EXPECT_TRUE(logged(capture,
                           "apply_auto_exposure issued with a measurement recorded before setting the "
                           "integration time the last time. Skipping."));
    }
    {
        rig test;
        hspex_test::scoped_capture capture;
        // Only logged; the last change stays at the start, so the measurement at 500 ms below is
        // accepted and corrected to 10 / 2 = 5.
        EXPECT_FALSE(test.at(400, -1.0, 10.0));
        EXPECT_TRUE(logged(capture, "apply_auto_exposure deviaiton below 0 -> ignroe AE"));
        EXPECT_EQ(test.at(500, 2.0, 10.0), 5.0);
    }
}

TEST(AutoExposureCalculator, TooSoonAfterTheLastChangeIsSkipped) {
    hspex_test::scoped_capture capture;
    rig test;
    // The clock still stands at `start`, so the waiting time counts from there. The 400 ms used in
    // other tests lies past both limits.
    test.calculator.reset_to_now();
    // 200 ms: past the capture margin, short of 1000 / 3 ms.
    EXPECT_FALSE(test.at(200, 2.0, 10.0));
    // The wait is checked before the metrics are computed.
    EXPECT_EQ(test.metrics_calls, 0);
    EXPECT_TRUE(logged(capture, "apply_auto_exposure duration stop criterium"));
}

TEST(AutoExposureCalculator, CompensationsScaleTheCorrection) {
    rig test;
    test.calculator.set_auto_exp_comp(2.0);
    test.calculator.set_auto_exp_comp_2(1.5);
    EXPECT_EQ(test.calculator.get_auto_exp_comp(), 2.0);
    EXPECT_EQ(test.calculator.get_auto_exp_comp_2(), 1.5);
    // Both factors multiply the corrected time: 2 * 1.5 * 10 / 4 = 7.5 ms, well below the upper
    // limit.
    EXPECT_DOUBLE_EQ(*test.at(400, 4.0, 10.0), 2.0 * 1.5 * 10.0 / 4.0);
}

TEST(AutoExposureCalculator, TheLogLineTellsBothTimes) {
    hspex_test::scoped_capture capture;
    rig test;
    test.at(400, 2.0, 10.0);
    auto const texts = capture.texts();
    // Searched by its beginning, because the line also holds times that the checks below match
    // only in part.
    auto const line = std::ranges::find_if(
        texts, [](auto const& text) { return text.starts_with("apply_auto_exposure  recording_time="); });
    ASSERT_NE(line, texts.end());
    EXPECT_NE(line->find("\n:400 minimum_time="), std::string::npos) << *line;
    // The minimum time is the last change, here the start, plus the margin of 110 ms.
    EXPECT_TRUE(line->ends_with("\n:110")) << *line;
}

// A sink that hands each decision to the application, which sets the integration time in return.
class resetting_sink : public hspex_test::capturing_sink {
public:
    explicit resetting_sink(AutoExposureCalculator& calculator) : capturing_sink("resetting"), calculator(calculator) {}
    void log(std::string const& text, common::level value) override {
        // Other lines cause no reset. The reset goes through call_when_unlocked because log runs
        // in the middle of the calculator's own call.
        if (text.starts_with("apply_auto_exposure decision"))
            threads::call_when_unlocked([this] {
                calculator.reset_to_now();
                ++resets;
            });
        capturing_sink::log(text, value);
    }
    // Held by reference, so the sink must be removed before the calculator ends.
    AutoExposureCalculator& calculator;
    std::atomic<int> resets{0};
};

TEST(AutoExposureCalculator, ALogCallbackMayCallBackIntoTheCalculator) {
    rig test;
    auto owned = std::make_unique<resetting_sink>(test.calculator);
    // Taken before the logger becomes the owner, as the counter is read through it later.
    auto& sink = *owned;
    get_logger().add_sink(std::move(owned));
    // The reset made during the call does not alter the result already decided.
    EXPECT_EQ(test.at(400, 2.0, 10.0), 5.0);
    int const resets = sink.resets.load();  // removing the sink destroys it
    get_logger().remove_sink("resetting");
    EXPECT_EQ(resets, 1);
}

}  // namespace
}  // namespace vexlar::acquisition
