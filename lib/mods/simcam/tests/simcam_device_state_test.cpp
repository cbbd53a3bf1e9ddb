/*
 * Checks how a device element turns into the simulated camera's state: defaults, clamping, where
 * keys are looked up, and which elements raise. The states are built directly, without a camera or
 * its worker, so the fields show what the constructor left in them. The clock is a driven one that
 * stays at t0, so the simulated boot does not end by itself.
 */
#include "vexlar/mods/simcam/simcam_device_state.hpp"

#include "vexlar/common/exceptions.hpp"

#include "simcam_fixture.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace vexlar::mods::simcam {
namespace {

using namespace test;
TEST(SimCamDeviceState, MinimalElementGivesTheDefaults) {
    // Even the smallest element needs a gain: UnusableElementsRaise shows that one without it
    // raises.
    element const device("", R"(gain="1")");
    SimCamDeviceState const state(device.node(), sim_clock::driven(t0));
    EXPECT_EQ(state.displayName, "cam");
    EXPECT_EQ(state.model, "sim");
    EXPECT_EQ(state.fps.value.value, 1.0);
    EXPECT_EQ(state.integration.value.integrationTime.value, 1.0);
    // A missing factor is read as 0.0 and then raised to the default minimum.
    EXPECT_EQ(state.integration.value.integrationTimeFact.value, 0.01);
    // Not time × factor, which would be 1.0 × 0.01 = 0.01: the exposure starts from 0.0 and,
    // without limits in the element, stays at the smallest positive number until a setter computes
    // it.
    EXPECT_EQ(state.integration.value.exposureTime.value, smallest);
    EXPECT_EQ(state.gain.value.value, 1.0);
    EXPECT_EQ(state.channel, "");
    EXPECT_EQ(state.stoppedVariables.value.pixelFormat, "Mono8");
    // Without a list of its own, the element offers just the initial format.
    EXPECT_EQ(state.stoppedVariables.value.availpixelFormat, std::vector<std::string>{"Mono8"});
    EXPECT_EQ(state.stoppedVariables.value.triggerMode, data::TriggerMode::Software);
    EXPECT_EQ(state.rows, 1000);
    EXPECT_EQ(state.columns, 1000);
    EXPECT_FALSE(state.running.value);
    // Counting starts at 1, so the first frame made carries number 2.
    EXPECT_EQ(state.frameCounter, 1u);
    EXPECT_EQ(state.maxBufHeld, 10);
    EXPECT_EQ(state.startTime, t0);
}

TEST(SimCamDeviceState, EveryRelayedFieldIsPendingUntilTheStartUpHasEnded) {
    element const device;
    SimCamDeviceState const state(device.node(), sim_clock::driven(t0));
    bool const pending[] = {state.stoppedVariables.pending, state.fps.pending,
                            state.integration.pending,      state.gain.pending,
                            state.running.pending,          state.clockAdjustment.pending,
                            state.softwareTrigger.pending};
    // With no worker to settle them, all seven stay pending. A failure tells how many are pending,
    // but not which.
    EXPECT_EQ(std::ranges::count(pending, true), std::ssize(pending));
    // The driven clock stands still: the boot never ends, and destroying the state cuts it short.
    EXPECT_EQ(state.startupTask.wait_for(0s), std::future_status::timeout);
}

TEST(SimCamDeviceState, ReadsTheElementsKeys) {
    struct read_case {
        std::string device_properties;
        std::string node_attributes;
        std::string node_content;
        std::vector<std::string> formats;
        // Factor and gain are expected as they stand after clamping, not as written in the
        // element.
        double factor;
        double gain;
    };
    // The first rows fix how the format list is split: "a;;b" keeps its empty middle part, "a;"
    // drops the empty end, and a list that is present but empty stays empty instead of taking the
    // default. The later rows clamp: a factor of 250 under a maximum of 50 gives 50, a gain of 1
    // over a minimum of 4 gives 4, and a factor of "x" counts as 0.0 and ends at 0.01.
    read_case const cases[] = {
        {property("availpixelFormat", "Mono8;Mono12"), R"(gain="1")", "", {"Mono8", "Mono12"}, 0.01, 1.0},
        {property("availpixelFormat", "a;;b"), R"(gain="1")", "", {"a", "", "b"}, 0.01, 1.0},
        {property("availpixelFormat", "a;"), R"(gain="1")", "", {"a"}, 0.01, 1.0},
        {property("availpixelFormat", ""), R"(gain="1")", "", {}, 0.01, 1.0},
        {property("init_pixelFormat", "Mono12"), R"(gain="1")", "", {"Mono12"}, 0.01, 1.0},
        {"", R"(gain="1" integrationTimeFact="250")", property("integrationTimeFact_max", "50"), {"Mono8"}, 50, 1.0},
        {"", R"(gain="1" integrationTimeFact="x")", "", {"Mono8"}, 0.01, 1.0},
        {"", R"(gain="1" integrationTimeFact="3")", "", {"Mono8"}, 3, 1.0},
        {"", R"(gain="0")", "", {"Mono8"}, 0.01, smallest},
        {"", R"(gain="-3")", "", {"Mono8"}, 0.01, smallest},
        {"", R"(gain="80")", property("gain_max", "50"), {"Mono8"}, 0.01, 50},
        {"", R"(gain="1")", property("gain_min", "4"), {"Mono8"}, 0.01, 4},
    };
    for (auto const& c : cases) {
        element const device(c.device_properties, c.node_attributes, c.node_content);
        SimCamDeviceState const state(device.node(), sim_clock::driven(t0));
        // The streamed text names the row that failed, since all rows share these three checks.
        EXPECT_EQ(state.stoppedVariables.value.availpixelFormat, c.formats) << c.device_properties;
        EXPECT_EQ(state.integration.value.integrationTimeFact.value, c.factor) << c.node_attributes;
        EXPECT_EQ(state.gain.value.value, c.gain) << c.node_attributes << c.node_content;
    }
}

TEST(SimCamDeviceState, ReadsSizeRateIntegrationAndChannel) {
    // Placement matters: size, rate, integration time and running flag are properties of the
    // device, while the limits and the channel belong to its node.
    element const device(property("res_x", "64") + property("init_fps", "0") + property("init_integrationTime", "7") +
                             property("init_running", "true"),
                         R"(gain="1")",
                         property("fps_max", "30") + property("integrationTime_min", "2") + R"(<channel id="raw"/>)");
    SimCamDeviceState const state(device.node(), sim_clock::driven(t0));
    EXPECT_EQ(state.rows, 64);
    EXPECT_EQ(state.columns, 64);
    // A rate of 0 is lifted to the smallest positive number, so the period 1000 / fps never
    // divides by zero.
    EXPECT_EQ(state.fps.value.value, smallest);
    EXPECT_EQ(state.fps.value.maximum, 30);
    EXPECT_EQ(state.integration.value.integrationTime.value, 7);
    // integrationTime_min bounds the exposure time, which starts at 0.0 and is raised to 2. The
    // integration time of 7 is not measured against it.
    EXPECT_EQ(state.integration.value.exposureTime.value, 2);
    EXPECT_TRUE(state.running.value);
    EXPECT_EQ(state.channel, "raw");
}

TEST(SimCamDeviceState, TheLargestImageSideIsTaken) {
    // The limit itself must pass, because the constructor refuses only sides above it.
    element const device(property("res_x", std::to_string(SimCamDeviceState::max_image_side)), R"(gain="1")");
    SimCamDeviceState const state(device.node(), sim_clock::driven(t0));
    EXPECT_EQ(state.rows, SimCamDeviceState::max_image_side);
    EXPECT_EQ(state.columns, SimCamDeviceState::max_image_side);
}

TEST(SimCamDeviceState, UnusableElementsRaise) {
    struct unusable_case {
        char const* xml;
        bool xml_error;  // else an invalid value
    };
    // The first five rows lack a display name, a model, a node, a gain, or a gain that is a
    // number. Then come limits that contradict each other: a gain minimum of 5 with a maximum of
    // 2, and a factor minimum of 100 that meets the default maximum of 100, so equal limits are
    // refused too.
    unusable_case const cases[] = {
        {R"(<device id="a"><property id="model" value="m"/><node gain="1"/></device>)", true},
        {R"(<device displayName="c"><node gain="1"/></device>)", true},
        {R"(<device displayName="c"><property id="model" value="m"/></device>)", true},
        {R"(<device displayName="c"><property id="model" value="m"/><node/></device>)", true},
        {R"(<device displayName="c"><property id="model" value="m"/><node gain="high"/></device>)", true},
        {R"(<device displayName="c"><property id="model" value="m"/><node gain="1">)"
         R"(<property id="gain_min" value="5"/><property id="gain_max" value="2"/></node></device>)",
         false},
        {R"(<device displayName="c"><property id="model" value="m"/><node gain="1">)"
         R"(<property id="integrationTimeFact_min" value="100"/></node></device>)",
         false},
        // Image sides that make no image or more than the worker can draw.
        {R"(<device displayName="c"><property id="model" value="m"/><property id="res_x" value="0"/>)"
         R"(<node gain="1"/></device>)",
         false},
        {R"(<device displayName="c"><property id="model" value="m"/><property id="res_x" value="-64"/>)"
         R"(<node gain="1"/></device>)",
         false},
        {R"(<device displayName="c"><property id="model" value="m"/><property id="res_x" value="4097"/>)"
         R"(<node gain="1"/></device>)",
         false},
        {R"(<device displayName="c"><property id="model" value="m"/><property id="res_x" value="1000000"/>)"
         R"(<node gain="1"/></device>)",
         false},
    };
    for (auto const& c : cases) {
        element const device(c.xml);
        // EXPECT_THROW needs its exception type at compile time, so the flag chooses between two
        // assertions.
        if (c.xml_error)
            EXPECT_THROW(SimCamDeviceState(device.node(), sim_clock::driven(t0)), common::exception_xml_error) << c.xml;
        else
            EXPECT_THROW(SimCamDeviceState(device.node(), sim_clock::driven(t0)), common::exception_invalid_value)
                << c.xml;
    }
}

}  // namespace
}  // namespace vexlar::mods::simcam
