/*
 * Checks the averaging of GPS fixes under two rules, and the storing and loading of a single fix.
 * The basic rule takes plain means and places the time a whole number of seconds from the newest
 * fix. The advanced rule weighs the stretches between neighbouring fixes by duration and hands
 * over to the basic one when the fixes lie too close together.
 */
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/GPSData.h"

#include "flatbuffer_fields.hpp"

#include <gtest/gtest.h>

namespace vexlar::data {
namespace {

using namespace std::chrono_literals;

time_point const T{1'700'000'000'000'000'000ns};

// Latitude and time come first because the tests vary them; the other two matter mostly as
// constants that averaging must keep.
std::shared_ptr<GPSData> fix(double latitude, time_point time, double longitude = 10.0, double altitude = 100.0) {
    return std::make_shared<GPSData>(latitude, longitude, altitude, time);
}

TEST(gps_average, a_single_fix_stays_as_it_is_under_both_rules) {
    for (bool const advanced : {false, true}) {
        auto const result = GPSData::average({fix(48.0, T, 11.0, 520.0)}, advanced);
        EXPECT_EQ(result->get_latitude(), 48.0);
        EXPECT_EQ(result->get_longitude(), 11.0);
        EXPECT_EQ(result->get_altitude(), 520.0);
        EXPECT_EQ(result->get_time(), T);
    }
}

// Holds the times of the fixes in the order they are passed, which need not be by age, and the
// averaged time.
struct basic_case {
    std::vector<time_point> times;
    time_point expected;
};

TEST(gps_average, basic_rule_takes_the_mean_offset_in_whole_seconds_from_the_newest_fix) {
    std::vector<basic_case> const cases = {
        {{T - 2s, T}, T - 1s},
        {{T - 1s, T, T - 2s}, T - 1s},
        {{T, T - 1s, T - 2s, T - 3s}, T - 1s},  // -1.5 s truncated toward zero
        {{T, T - 900ms}, T},
    };
    for (auto const& [times, expected] : cases) {
        std::vector<std::shared_ptr<GPSData>> fixes;
        // Latitudes run 0, 1, 2 and so on, so their mean is (n - 1) / 2, for example 1.5 for four
        // fixes.
        for (std::size_t i = 0; i < times.size(); ++i) fixes.push_back(fix(static_cast<double>(i), times[i]));
        auto const result = GPSData::average(fixes, false);
        EXPECT_EQ(result->get_time(), expected) << times.size() << " fixes";
        EXPECT_DOUBLE_EQ(result->get_latitude(), static_cast<double>(times.size() - 1) / 2.0);
    }
}

TEST(gps_average, advanced_rule_weighs_each_segment_by_its_duration) {
    auto const A = fix(6.0, T), B = fix(12.0, T - 1s), C = fix(30.0, T - 3s);
    // The fixes are passed out of order, so the advanced rule must sort them by time before
    // forming segments.
    auto const result = GPSData::average({C, A, B}, true);
    // Segments A-B (1 s) and B-C (2 s) over a span of 3 s: (A + 3B + 2C) / 6.
    EXPECT_DOUBLE_EQ(result->get_latitude(), (6.0 + 3 * 12.0 + 2 * 30.0) / 6.0);
    EXPECT_DOUBLE_EQ(result->get_longitude(), 10.0);
    // The segment midpoints lie 0.5 s and 2 s back; weighted by 1 s and 2 s they give 4.5 / 3 =
    // 1.5 s. The basic rule would truncate a mean of 4/3 s to 1 s.
    EXPECT_EQ(result->get_time(), T - 1500ms);

    auto const two = GPSData::average({fix(1.0, T), fix(3.0, T - 2s)}, true);
    EXPECT_DOUBLE_EQ(two->get_latitude(), 2.0);
    EXPECT_EQ(two->get_time(), T - 1s);
}

TEST(gps_average, advanced_rule_falls_back_to_the_basic_one_within_a_millisecond) {
    // The fixes span 0 or 0.8 ms, and a span of 0 could not serve as a divisor. The basic rule
    // then gives the mean latitude 2.0 and truncates the tiny offset to none.
    for (std::chrono::nanoseconds const gap : {0ns, 400'000ns}) {
        auto const result = GPSData::average({fix(1.0, T), fix(2.0, T - gap), fix(3.0, T - gap * 2)}, true);
        EXPECT_DOUBLE_EQ(result->get_latitude(), 2.0);
        EXPECT_EQ(result->get_time(), T);
    }
}

TEST(gps_average, leaves_the_callers_list_alone_and_refuses_an_empty_one) {
    // The older fix comes first, so sorting newest first within the caller's list would show up as
    // a changed order.
    std::vector<std::shared_ptr<GPSData>> const fixes = {fix(1.0, T - 1s), fix(2.0, T)};
    auto const copy = fixes;
    GPSData::average(fixes, true);
    EXPECT_EQ(fixes, copy);
    for (bool const advanced : {false, true})
        EXPECT_THROW(GPSData::average({}, advanced), common::exception_invalid_argument);
    EXPECT_THROW(GPSData::average_basic({}), common::exception_invalid_argument);
    // A list with a null entry is refused just like an empty one.
    EXPECT_THROW(GPSData::average_advanced({nullptr}), common::exception_invalid_argument);
}

TEST(gps_data, round_trips_to_the_millisecond_and_refuses_a_fix_without_time) {
    // The time has 123'456'789 ns beyond the second, of which only 123 ms survive storing.
    GPSData const original(0.0, -122.5, -3.25, T + 123'456'789ns);
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(original.write(builder, true, "_gps", "/tmp/m"));
    auto const* element = flatbuffers::GetRoot<fb::DataVectorElement>(builder.GetBufferPointer());
    ASSERT_EQ(element->data_type(), fb::Data_GPSData);
    EXPECT_FALSE(test::field_stored(element->data_as_GPSData(), fb::GPSData::VT_LATITUDE));  // defaults are not stored
    auto const loaded = GPSData::load(element->data_as_GPSData(), "");
    EXPECT_EQ(loaded->get_latitude(), 0.0);
    EXPECT_EQ(loaded->get_longitude(), -122.5);
    EXPECT_EQ(loaded->get_altitude(), -3.25);
    EXPECT_EQ(loaded->get_time(), T + 123ms);
    EXPECT_EQ(loaded->get_mode(), 0);
    EXPECT_EQ(original.getDataPersistancy(), 0);

    flatbuffers::FlatBufferBuilder timeless;
    // The arguments stop before the time, so the table lacks it and load has no moment to give the
    // fix.
    timeless.Finish(fb::CreateGPSData(timeless, 1.0, 2.0, 3.0));
    EXPECT_THROW(GPSData::load(flatbuffers::GetRoot<fb::GPSData>(timeless.GetBufferPointer()), ""),
                 common::exception_corrupted_data);
}

}  // namespace
}  // namespace vexlar::data
