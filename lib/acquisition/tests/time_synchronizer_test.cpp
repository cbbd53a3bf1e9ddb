/*
 * Tests TimeSynchronizer, which collects one timestamp per device and shifts the clocks of
 * secondary devices towards the primary's. Fake cameras in a device map record each adjustment
 * they are asked for, or raise instead, and the tests compare those records and the log with the
 * expected offsets. get_timestamp() fills the map of stamps that synchronize() takes; here the two
 * are tested separately, with hand-written stamps for synchronize().
 */
#include "vexlar/acquisition/time_synchronizer.hpp"

#include "vexlar/acquisition/device_map.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/CamDataInfo.h"

#include "acquisition_test_devices.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fake_cam.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using hspex_test::capturing_sink;
using level = common::level;
using test::message_of;

// Records the clock adjustments it is asked for; with `failing` it raises instead.
class clocked_cam : public hspex_test::fake_cam {
public:
    clocked_cam(std::string id, bool failing) : fake_cam(std::move(id)), failing(failing) {}
    update_future adjust_internalClock(int milliseconds) override {
        // Raised before anything is recorded, so a failing camera never shows an adjustment.
        if (failing) throw common::exception_invalid_state(translate("Device not available"), 1);
        std::scoped_lock const lock(mutex);
        adjustments.push_back(milliseconds);
        return fake_cam::adjust_internalClock(milliseconds);
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<int> adjusted() const {
        std::scoped_lock const lock(mutex);
        return adjustments;
    }

private:
    bool const failing;
    mutable std::mutex mutex;
    std::vector<int> adjustments;
};

// The field order matters, as rows are written positionally: {"cam2"} is a working,
// clock-synchronised secondary, and {"cam2", false, true, true} is the same one failing.
struct clocked_row {
    std::string id;
    bool primary = false;
    bool clock_sync = true;
    bool failing = false;
};

// A primary "cam1" and secondaries "cam2" and "cam3", all clock-synchronised, unless a test names others.
struct setup {
    explicit setup(std::vector<clocked_row> const& rows = {{"cam1", true}, {"cam2"}, {"cam3"}})
        : devices(entries_of(rows)), synchronizer(devices) {}

    // Static because it runs in the initialiser list, before any member exists.
    static std::vector<factory::device_ptr> entries_of(std::vector<clocked_row> const& rows) {
        std::vector<factory::device_ptr> entries;
        for (auto const& row : rows) {
            factory::device_ptr entry;
            entry.device = std::make_shared<clocked_cam>(row.id, row.failing);
            entry.primary = row.primary;
            entry.clock_sync = row.clock_sync;
            entries.push_back(entry);
        }
        return entries;
    }
    std::vector<int> adjusted(std::string const& id) const {
        // The cast to a reference throws if the entry holds another kind of camera, so a wrong
        // setup cannot pass unnoticed.
        return dynamic_cast<clocked_cam&>(*devices.get(id).device).adjusted();
    }

    // Must stay declared before the synchronizer, which is constructed from it.
    device_map devices;
    TimeSynchronizer synchronizer;
};

data::time_point at(std::chrono::nanoseconds since_epoch) { return data::time_point{since_epoch}; }

std::shared_ptr<data::CamDataInfo const> info_at(std::chrono::nanoseconds since_epoch) {
    auto info = std::make_shared<data::CamDataInfo>();
    info->timestamp = at(since_epoch);
    return info;
}

// The values themselves do not enter the expected shifts; what counts in these tests is that a
// base is present and not 0.
TimeSynchronizer::trigger_bases_t const bases{{"cam1", 10}, {"cam2", 20}, {"cam3", 30}};

TEST(TimeSynchronizer, ShiftsASecondaryClockByTheOppositeOfItsWholeMillisecondOffset) {
    struct row {
        std::chrono::nanoseconds secondary;
        int expected;
    };
    // The offset is cut towards zero: 3.5 ms ahead gives 3 and a shift of -3, and 3.5 ms behind
    // gives -3 and a shift of 3, where rounding down would give 4.
    for (auto const [secondary, expected] : {row{12'003'500us, -3}, row{11'996'500us, 3}, row{13s, -1000}}) {
        setup context;
        hspex_test::scoped_capture captured;
        context.synchronizer.synchronize({{"cam1", at(12s)}, {"cam2", at(secondary)}}, bases, context.devices, false);
        // The log names the measured offset, which has the opposite sign of the adjustment.
        auto const offset = std::to_string(-expected);
        EXPECT_EQ(captured.entries(),
                  (std::vector<capturing_sink::entry>{
                      {level::debug, "re-syncing clock on cam2, offset was: " + offset + " ms", ""},
                      {level::debug, "cam2: Adjusting clock by " + std::to_string(expected) + " ms", ""}}));
        EXPECT_EQ(context.adjusted("cam2"), std::vector<int>{expected});
        // The primary is the reference, so its own clock is never shifted.
        EXPECT_TRUE(context.adjusted("cam1").empty());
    }
}

// An offset of 0.9 ms either way is cut to 0. The other rows have offsets of a second or more, or
// no stamps, and are left alone for their own reason: a trigger base of 0, no primary stamp, or
// suppression.
TEST(TimeSynchronizer, LeavesClocksAloneWithoutAWholeMillisecondOrAStampedPrimaryOrWhenSuppressed) {
    struct row {
        std::string what;
        TimeSynchronizer::timestamps_t timestamps;
        TimeSynchronizer::trigger_bases_t bases;
        bool suppress;
    };
    std::vector<row> const rows{
        {"0.9 ms ahead", {{"cam1", at(12s)}, {"cam2", at(12'000'900us)}}, bases, false},
        {"0.9 ms behind", {{"cam1", at(12s)}, {"cam2", at(11'999'100us)}}, bases, false},
        {"trigger base 0", {{"cam1", at(12s)}, {"cam2", at(13s)}}, {{"cam1", 10}, {"cam2", 0}}, false},
        {"no primary stamp", {{"cam2", at(12s)}, {"cam3", at(13s)}}, bases, false},
        {"suppressed", {{"cam1", at(12s)}, {"cam2", at(13s)}, {"cam3", at(11s)}}, bases, true},
        {"nothing stamped", {}, {}, false},
    };
    for (auto const& [what, timestamps, row_bases, suppress] : rows) {
        setup context;
        hspex_test::scoped_capture captured;
        context.synchronizer.synchronize(timestamps, row_bases, context.devices, suppress);
        // Nothing may be logged either, not even the debug line about re-syncing.
        EXPECT_TRUE(captured.entries().empty()) << what;
        for (auto const* id : {"cam1", "cam2", "cam3"}) EXPECT_TRUE(context.adjusted(id).empty()) << what << id;
    }
}

TEST(TimeSynchronizer, ADeviceThatCannotBeAdjustedIsLoggedAndTheOthersStillAre) {
    // "cam0" is stamped but not in the device map; "cam2" raises; "cam3" comes after both.
    setup context({{"cam1", true}, {"cam2", false, true, true}, {"cam3"}});
    hspex_test::scoped_capture captured;
    context.synchronizer.synchronize({{"cam0", at(14s)}, {"cam1", at(12s)}, {"cam2", at(13s)}, {"cam3", at(11s)}},
                                     {{"cam0", 5}, {"cam1", 10}, {"cam2", 20}, {"cam3", 30}}, context.devices, false);
    // cam3 is a second behind the primary, 11 s against 12 s, so it moves by +1000 ms despite the
    // two failures.
    EXPECT_EQ(context.adjusted("cam3"), std::vector<int>{1000});
    std::vector<capturing_sink::entry> failures;
    for (auto const& entry : captured.entries())
        if (entry.level == level::error) failures.push_back(entry);
    capturing_sink::entry const failure{level::error, "Failed to re-synchronize clock.", "hspex_libs"};
    // One entry for the unmapped cam0 and one for the raising cam2. The debug lines were filtered
    // out above.
    EXPECT_EQ(failures, (std::vector<capturing_sink::entry>{failure, failure}));
}

// Unlike a device that fails to adjust, these errors reach the caller. A missing trigger base
// throws, whereas a base of 0 merely skips the device.
TEST(TimeSynchronizer, RefusesASetupWithoutPrimaryAndAStampWithoutTriggerBase) {
    setup without_primary({{"cam1"}, {"cam2"}});
    EXPECT_EQ(message_of<common::exception_invalid_state>([&] {
                  without_primary.synchronizer.synchronize({{"cam1", at(12s)}}, bases, without_primary.devices, false);
              }),
              "No device set as primary. Invalid calibration.");

    setup context;
    EXPECT_THROW(context.synchronizer.synchronize({{"cam1", at(12s)}, {"cam2", at(13s)}}, {{"cam1", 10}},
                                                  context.devices, false),
                 std::out_of_range);
    EXPECT_TRUE(context.adjusted("cam2").empty());
}

TEST(TimeSynchronizer, RecordsTheLatestStampOfClockSynchronisedDevicesOnly) {
    setup context({{"cam1", true}, {"cam2"}, {"cam3", false, false}});
    TimeSynchronizer::timestamps_t stamps;
    EXPECT_TRUE(context.synchronizer.get_timestamp(info_at(5'010ms), stamps, "cam2"));
    // The older stamp still returns true, but the later one, 5010 ms, stays in the map.
    EXPECT_TRUE(context.synchronizer.get_timestamp(info_at(5'002ms), stamps, "cam2"));
    EXPECT_FALSE(context.synchronizer.get_timestamp(info_at(6s), stamps, "cam3"));
    EXPECT_FALSE(context.synchronizer.get_timestamp(nullptr, stamps, "cam1"));
    // Comparing the whole map also shows that the two refused calls left no entry behind.
    EXPECT_EQ(stamps, (TimeSynchronizer::timestamps_t{{"cam2", at(5'010ms)}}));

    // A stamp at the clock's epoch is recorded as such.
    EXPECT_TRUE(context.synchronizer.get_timestamp(info_at(0ns), stamps, "cam1"));
    // The zero time point equals a default-constructed one, so a stamp's presence is told by its
    // key, not by its value.
    EXPECT_EQ(stamps.at("cam1"), data::time_point{});

    EXPECT_THROW(context.synchronizer.get_timestamp(info_at(1s), stamps, "unknown"), std::out_of_range);
    // Still only cam1 and cam2: the unknown id threw without adding an entry.
    EXPECT_EQ(stamps.size(), 2u);
}

}  // namespace
}  // namespace vexlar::acquisition
