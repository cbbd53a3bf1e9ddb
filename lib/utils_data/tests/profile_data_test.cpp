/*
 * Checks the record of timed processing steps that travels with a frame or a measurement under the
 * key "profiling". Steps enter through the constructor, addProcessingStep or
 * addProfilingPointToDatamap, and the cases follow them through storage, copying and use from
 * several threads. Two helpers treat the key differently: one adds a step to a profile already in
 * a frame, the other puts an empty profile into a measurement map that lacks the key.
 */
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/StringData.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace vexlar::data {
namespace {

using namespace std::chrono_literals;

TEST(profile_data, starts_with_the_readout_step_of_its_device) {
    // Giving a device name adds the first step, named "sensorReadoutTime_" plus that name; a
    // profile made from an id alone starts without steps.
    ProfileData const profile(4, time_point{10ns}, "camA");
    EXPECT_EQ(profile.get_steps(), (std::deque<ProfileData::step>{{"sensorReadoutTime_camA", time_point{10ns}}}));
    EXPECT_EQ(profile.get_raw_frame_id(), 4u);
    EXPECT_EQ(profile.getDataPersistancy(), 0);
}

TEST(profile_data, a_frame_gains_a_point_only_through_its_profile_item) {
    auto const profile = std::make_shared<ProfileData>(1);
    frame_data_map frame{{"profiling", profile}, {"cam", std::make_shared<StringData>("image")}};
    addProfilingPointToDatamap("enter_X", time_point{5ns}, frame);
    EXPECT_EQ(profile->get_steps(), (std::deque<ProfileData::step>{{"enter_X", time_point{5ns}}}));

    // An item of another kind under the key, or no such key, makes the call do nothing: no error
    // and no new entry.
    frame_data_map not_a_profile{{"profiling", std::make_shared<StringData>("text")}};
    addProfilingPointToDatamap("enter_X", time_point{5ns}, not_a_profile);
    EXPECT_EQ(not_a_profile.size(), 1u);
    frame_data_map without{{"cam", std::make_shared<StringData>("image")}};
    addProfilingPointToDatamap("enter_X", time_point{5ns}, without);
    EXPECT_EQ(without.size(), 1u);
}

TEST(profile_data, stores_steps_in_microseconds) {
    ProfileData const profile(std::numeric_limits<uint64_t>::max(), time_point{1'234'567'891ns}, "d");
    // Steps can be added to a const profile, so code that holds a record as const can still time
    // it.
    profile.addProcessingStep("enter_x", time_point{2'000'000'999ns});
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(profile.write(builder, false, "", ""));
    auto const* table = flatbuffers::GetRoot<fb::DataVectorElement>(builder.GetBufferPointer())->data_as_ProfileData();
    // Nanoseconds are cut, not rounded: 1,234,567,891 ns is stored as 1,234,567 us and loads as
    // 1,234,567,000 ns. A loaded profile can therefore differ from the one written.
    EXPECT_EQ(table->steps()->Get(0)->time(), 1'234'567);
    auto const loaded = ProfileData::load(table);
    EXPECT_EQ(loaded->get_raw_frame_id(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(loaded->get_steps(), (std::deque<ProfileData::step>{{"sensorReadoutTime_d", time_point{1'234'567'000ns}},
                                                                  {"enter_x", time_point{2'000'000'000ns}}}));

    // A table without a steps vector is valid and loads as a profile with no steps.
    flatbuffers::FlatBufferBuilder stepless;
    stepless.Finish(fb::CreateProfileData(stepless, 3));
    EXPECT_TRUE(
        ProfileData::load(flatbuffers::GetRoot<fb::ProfileData>(stepless.GetBufferPointer()))->get_steps().empty());
}

TEST(profile_data, copies_are_independent) {
    ProfileData const profile(1, time_point{}, "d");
    auto const copy = profile.copy();
    profile.addProcessingStep("later", time_point{5ns});
    EXPECT_EQ(copy->get_steps().size(), 1u);
    EXPECT_EQ(profile.get_steps().size(), 2u);
}

TEST(profile_data, takes_steps_from_many_threads) {
    auto const profile = std::make_shared<ProfileData>(1);
    std::latch start(4);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The latch holds the four threads until all have arrived, so that their additions
            // overlap.
            start.arrive_and_wait();
            for (int i = 0; i < 250; ++i) profile->addProcessingStep("s", time_point{});
        });
    // Destroying the jthreads joins them, which has to happen before the steps are counted: 4 *
    // 250 = 1000.
    threads.clear();
    EXPECT_EQ(profile->get_steps().size(), 1000u);
}

TEST(profile_data, a_measurement_map_gains_one_empty_profile_item_keyed_by_its_start) {
    Measurement::data_map data{{"cam", {std::make_shared<StringData>("image")}}};
    insertProfileDataToDatamap(42, data);
    ASSERT_EQ(data.size(), 2u);
    ASSERT_EQ(data.at("profiling").size(), 1u);
    auto const* profile = dynamic_cast<ProfileData const*>(data.at("profiling").front().get());
    ASSERT_NE(profile, nullptr);
    // The first argument becomes the raw frame id, and unlike the constructor with a device name,
    // no readout step is added.
    EXPECT_EQ(profile->get_raw_frame_id(), 42u);
    EXPECT_TRUE(profile->get_steps().empty());
    EXPECT_EQ(data.at("cam").size(), 1u);
}

TEST(profile_data, an_existing_profiling_entry_stays_as_it_is) {
    // Whatever sits under the key, even an empty list or an item of another kind, is not replaced.
    std::vector<Measurement::data_list> const held{
        {},
        {std::make_shared<ProfileData>(7, time_point{3ns}, "camA")},
        {std::make_shared<StringData>("text"), std::make_shared<ProfileData>(8)},
    };
    for (auto const& list : held) {
        Measurement::data_map data{{"profiling", list}};
        insertProfileDataToDatamap(1, data);
        EXPECT_EQ(data.size(), 1u);
        // The lists hold shared pointers, so equality means the very same items in the same order,
        // not merely equal contents.
        EXPECT_EQ(data.at("profiling"), list);
    }
}

}  // namespace
}  // namespace vexlar::data
