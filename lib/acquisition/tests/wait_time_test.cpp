/*
 * Checks how wait_time takes its four values from the settings and how trigger_spacing_ms turns
 * them and an integration time into the pause between trigger passes. The settings are read on
 * construction, so each scoped_setting has to exist before the wait_time that should see it.
 * Negative results are reported in the log but not corrected, which is why the tests look at
 * captured entries as well as at numbers.
 */
#include "acquisition_test_devices.hpp"
#include "wait_time.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

std::string const negative_wait =
    "The settings file variables wait_time_* result in a negative value being added to the current readout time. "
    "This might or might not be what you intended.";

// Level, text and channel must all match, so the same text logged at another level is not counted.
long warnings_of(hspex_test::scoped_capture const& capture) {
    auto const entries = capture.entries();
    return std::ranges::count_if(entries, [](auto const& entry) {
        return entry.level == common::level::warning && entry.text == negative_wait && entry.channel == "hspex_libs";
    });
}

TEST(WaitTime, ReadsTheSettingsWithTheirDefaults) {
    wait_time const defaults;
    EXPECT_EQ(defaults.integration_time_factor, 1.0);
    EXPECT_EQ(defaults.integration_time_offset, 300.0);
    EXPECT_EQ(defaults.average_count_offset, 0.0);
    EXPECT_EQ(defaults.debug_offset, 0.0);
    test::scoped_setting const offset("wait_time_integration_time_offset", "12.5");
    // Not a number, so the default of 0.0 is expected to stand.
    test::scoped_setting const average("wait_time_average_count_offset", "none");
    test::scoped_setting const debug("wait_time_debug_offset", "-3");
    wait_time const read;
    EXPECT_EQ(read.integration_time_offset, 12.5);
    EXPECT_EQ(read.average_count_offset, 0.0);
    EXPECT_EQ(read.debug_offset, -3.0);
}

TEST(WaitTime, LogsANegativeFactorAndKeepsIt) {
    test::scoped_setting const factor("wait_time_integration_time_factor", "-0.5");
    hspex_test::scoped_capture capture;
    wait_time const read;
    EXPECT_EQ(read.integration_time_factor, -0.5);
    auto const entries = capture.entries();
    EXPECT_EQ(std::ranges::count(entries,
                                 hspex_test::capturing_sink::entry{
                                     common::level::error,
                                     "Wait time factor wait_time_integration_time_factor is negative.", "hspex_libs"}),
              1);
}

TEST(WaitTime, SpacesTheTriggerPassesOfACapture) {
    struct row {
        wait_time settings;
        double integration_time;
        std::int64_t spacing;
        long warnings;
    };
    // The factor times the integration time plus the offset is scaled by one plus the average
    // count offset, the debug offset is added, the sum is cut to a whole number, and 100 is added
    // last. So {1, 300, 1, 0} at 100 gives (100 + 300) x 2 + 100 = 900. The warning depends on the
    // sum before the 100: 10 - 160 = -150 warns. In the last row -1e12 is held at the smallest
    // 32-bit integer.
    for (auto const& [settings, integration_time, spacing, warnings] : std::vector<row>{
             {{1, 300, 0, 0}, 100, 500, 0},
             {{1, 0, 0, 0}, 10, 110, 0},
             {{0, 0, 0, 0}, 100, 100, 0},
             {{1, 300, 1, 0}, 100, 900, 0},
             {{1, 0, 0, 0.75}, 10.5, 111, 0},  // 11.25 truncated
             {{1, -160, 0, 0}, 10, -50, 1},
             {{-1, 0, 0, 0}, 1e12, 100 - 2147483648LL, 1},
         }) {
        // A new capture for each row, so that warnings from earlier rows are not counted again.
        hspex_test::scoped_capture capture;
        EXPECT_EQ(settings.trigger_spacing_ms(integration_time), spacing) << integration_time;
        EXPECT_EQ(warnings_of(capture), warnings) << integration_time;
    }
}

}  // namespace
}  // namespace vexlar::acquisition
