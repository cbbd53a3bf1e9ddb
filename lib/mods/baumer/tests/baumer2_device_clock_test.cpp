/*
 * Checks how a camera's clock is synchronised and its temperature read, with cameras described to
 * the fixture's world beforehand. The first test hands a bare SDK device to synchronize_device;
 * the others build a state and a halted link, set up the state through its mutable accessor, call
 * one step through link_test_access and read the state back. What varies between the cases is
 * mostly which nodes and sources the camera has, so the camera has to be described before it is
 * opened or linked.
 */
#include "baumer_link_fixture.hpp"

#include "vexlar/common/exceptions.hpp"

#include <set>

namespace vexlar::mods::baumer::testing_support {
namespace {

using namespace std::chrono_literals;
using access = link_test_access;

// Camera "S1" opened directly through the SDK, without a link.
BGAPI2::Device* opened_camera() {
    // Works down from system to interface to device, refreshing each list and opening each parent
    // before the next list is used. The first entry is taken unchecked at each level, so the world
    // must already hold a camera.
    auto* const systems = BGAPI2::SystemList::GetInstance();
    systems->Refresh();
    auto* const system = systems->begin()->second;
    system->Open();
    system->GetInterfaces()->Refresh(100);
    auto* const interface = system->GetInterfaces()->begin()->second;
    interface->Open();
    interface->GetDevices()->Refresh(100);
    auto* const device = interface->GetDevices()->begin()->second;
    device->OpenExclusive();
    return device;
}

TEST_F(BaumerLink, TheClockIsSynchronisedByTheFirstMethodTheCameraOffers) {
    struct method_case {
        std::set<std::string> absent;
        std::string method;  // empty: none offered
        std::string command;
    };
    // Each case takes away one more node, so the choice moves from TimestampLatch to
    // GevTimestampControlLatch to GevTimestampControlReset, and at last to an error.
    method_case const cases[] = {
        {{}, "TimestampLatch", "TimestampLatch()"},
        {{"TimestampLatch"}, "GevTimestampControlLatch", "GevTimestampControlLatch()"},
        {{"TimestampLatch", "GevTimestampControlLatch"}, "GevTimestampControlReset", "GevTimestampControlReset()"},
        {{"TimestampLatch", "GevTimestampControlLatch", "GevTimestampControlReset"}, "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method);
        SetUp();
        auto setup = camera("S1");
        setup.absent_nodes = c.absent;
        one_camera(setup);
        auto* const device = opened_camera();
        // Both outputs start at values that a synchronisation replaces: the epoch for the time,
        // and 1 for the ticks, so that the 0 of a reset can be told from ticks left untouched.
        auto sync_time = std::chrono::system_clock::time_point{};
        std::uint64_t sync_ticks = 1;
        if (c.method.empty()) {
            try {
                impl::sync_helper::synchronize_device(device, sync_time, sync_ticks, "cam");
                ADD_FAILURE() << "no method, no synchronisation";
            } catch (common::exception_hardware_malfunction const& failure) {
                EXPECT_EQ(get_msgid(failure.message), "Failed to synchronize device.");
            }
            EXPECT_EQ(logged("Camera does not support any of the implemented sync mechanism"), 1u);
        } else {
            impl::sync_helper::synchronize_device(device, sync_time, sync_ticks, "cam");
            EXPECT_EQ(logged("Used method for clock sync of device 'cam' is '" + c.method + "'"), 1u);
            // The whole journal is compared, so falling back to a later method must not run any
            // other command on the way.
            EXPECT_EQ(journal(), std::vector<std::string>{c.command});
            EXPECT_NE(sync_time, std::chrono::system_clock::time_point{});
            // A latch reads the running counter; a reset restarts it.
            if (c.method == "GevTimestampControlReset")
                EXPECT_EQ(sync_ticks, 0u);
            else
                EXPECT_GT(sync_ticks, 1000u);
        }
        // No link owns the SDK here, so the test releases the system list itself before the next
        // pass sets up again.
        BGAPI2::SystemList::ReleaseInstance();
    }
}

TEST_F(BaumerLink, AResetSynchronisationRestartsTheOrderOfBufferTimestamps) {
    auto setup = camera("S1");
    setup.absent_nodes = {"TimestampLatch", "GevTimestampControlLatch"};
    one_camera(setup);
    auto state = make_state({});
    auto link = halted_link(state);
    {
        // The block ends the accessor's life before sync_clock, which changes the same state.
        auto locked = state->get_mutable_accessor();
        // Eleven seconds back is past the ten-second limit, so the next call does synchronise.
        locked->clock_sync_time -= 11s;
        locked->clock_sync_ticks = 77;
        locked->last_buffer_timestamp = 123456;
    }
    access::sync_clock(*link);
    auto const locked = state->get_accessor();
    EXPECT_EQ(locked->clock_sync_ticks, 0u);
    // The counter restarts at 0, so new buffers carry stamps below 123456; the remembered stamp
    // has to go back as well for them to count as newer.
    EXPECT_EQ(locked->last_buffer_timestamp, 0u);
}

TEST_F(BaumerLink, TheClockIsSynchronisedOnlyAfterTenWholeSeconds) {
    struct age_case {
        std::chrono::microseconds age;
        bool synchronised;
    };
    // The age counts in whole milliseconds and has to exceed 10000: 10000500us is cut to 10000 and
    // does nothing, while 10001us * 1000 is 10001 milliseconds and synchronises.
    age_case const cases[] = {{9s, false}, {10000500us, false}, {10001us * 1000, true}};
    one_camera();
    auto state = make_state({});
    auto link = halted_link(state);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.age.count());
        // Half a millisecond below the limit: a test thread held up that long sees the next millisecond, so
        // only a synchronisation that should not happen is tried again.
        bool synchronised = false;
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto const before = std::chrono::system_clock::now() - c.age;
            state->get_mutable_accessor()->clock_sync_time = before;
            access::sync_clock(*link);
            // A synchronisation stores a new time, so finding the planted one unchanged means that
            // none took place.
            synchronised = state->get_accessor()->clock_sync_time != before;
            if (c.synchronised || !synchronised) break;
        }
        EXPECT_EQ(synchronised, c.synchronised);
    }
}

TEST_F(BaumerLink, TheTemperatureIsReadFromTheSensorWhereTheCameraOffersIt) {
    struct temperature_case {
        char const* name;
        bool integer;
        bool node;
        std::vector<std::string> sources;
        double expected;
        bool selected;
    };
    // Without a "Sensor" source the selector is left alone but the temperature is still read;
    // without the temperature node the result is 0, although the selector was written.
    temperature_case const cases[] = {
        {"integer", true, true, {"Sensor", "InHouse"}, 41.0, true},
        {"real", false, true, {"Sensor", "InHouse"}, 41.5, true},
        {"no sensor source", false, true, {"InHouse", "Mainboard"}, 41.5, false},
        {"no temperature", false, false, {"Sensor", "InHouse"}, 0.0, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto setup = camera("S1");
        setup.integer_temperature = c.integer;
        setup.temperature = c.integer ? 41 : 41.5;
        setup.temperature_sources = c.sources;
        if (!c.node) setup.absent_nodes = {"DeviceTemperature"};
        one_camera(setup);
        auto state = make_state({});
        auto link = halted_link(state);
        // No case expects -1, so a reading that was never stored shows up.
        state->get_mutable_accessor()->temperature = -1;
        access::update_temperature(*link);
        EXPECT_EQ(state->get_accessor()->temperature, c.expected);
        EXPECT_EQ(count(journal(), "DeviceTemperatureSelector=Sensor") > 0, c.selected);
    }
}

TEST_F(BaumerLink, AnOfflineLinkKeepsTheLastTemperature) {
    one_camera();
    auto state = make_state({});
    auto link = halted_link(state);
    // Only the flag is set and the camera stays in place, so it is the flag that keeps 7.5 from
    // being overwritten.
    access::offline(*link) = true;
    state->get_mutable_accessor()->temperature = 7.5;
    access::update_temperature(*link);
    EXPECT_EQ(state->get_accessor()->temperature, 7.5);
}

}  // namespace
}  // namespace vexlar::mods::baumer::testing_support
