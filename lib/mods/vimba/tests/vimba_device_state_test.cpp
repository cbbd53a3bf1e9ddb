/*
 * Checks how a camera's XML element becomes a VimbaDeviceState: which elements are refused and
 * with which exception, what values and log lines the accepted ones give, and which settings start
 * as pending changes. The table cases start from a fresh element() that builds as it stands,
 * change what the case is about and hand it to build(), so a different outcome can be put down to
 * that change. No link, worker or camera takes part. Throughput references are looked up in the
 * process-wide settings, so the suite's set-up has to run before the cases.
 */
#include "vexlar/mods/vimba/vimba_device_state.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/device_element.hpp"
#include "hspex_test/settings_directory.hpp"

#include <functional>
#include <future>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vexlar::mods::vimba {
namespace {

using hspex_test::scoped_capture;
// The smallest positive normal double. A configured frame rate of 0 is raised to it, which keeps
// the rate above zero.
constexpr double smallest = 2.2250738585072014e-308;

// A Vimba camera's element that builds.
hspex_test::device_element element() {
    // The groups are, in order, the device's attributes, the device's items, the node's
    // attributes, the node's items and the channel. The cases change them through
    // device_attribute, device, node_attribute and node.
    return {{{"plugin", "Vimba"}, {"displayName", "cam"}},
            {{"model", "1800 U-2050m"}},
            {{"flipX", "false"}, {"flipY", "true"}, {"color", "false"}, {"gain", "1.5"}, {"integrationTimeFact", "2"}},
            {{"sensor_type", "IMX264"}},
            "raw"};
}

VimbaDeviceState build(hspex_test::device_element const& e) {
    // The document ends with this function while the state is returned, so the state must not
    // refer back into the XML.
    pugi::xml_document document;
    return VimbaDeviceState(e.parse(document));
}

class VimbaDeviceStateTest : public testing::Test {
protected:
    // The setting a throughput reference names; whichever directory the process loaded first, it is there.
    static void SetUpTestSuite() {
        hspex_test::settings_directory const directory("vimba_state_" + std::to_string(getpid()), {});
        common::settings_file::instance(directory.path.string()).force_property("vimba_limit", "200000");
    }
};

// Logged by each build that leaves hardware binning at its default, so nearly all expected logs
// below contain it. The leading "cam" is the element's displayName.
std::string const hw_binning_line = "cam hw binning: 1 / 1";

TEST_F(VimbaDeviceStateTest, MissingRequiredItemsAndCrossedLimitsAreRefused) {
    struct refusal {
        char const* name;
        std::function<void(hspex_test::device_element&)> change;
        // Separates the two kinds of refusal: a required item that is absent is an XML error,
        // while limits that contradict each other are an invalid value.
        bool xml_error;  // else invalid value
    };
    // The last two cases cross a limit with its default partner: a minimum gain of 60 lies above
    // the maximum of 50, and a maximum factor of 0 lies below the minimum of 0.01.
    refusal const cases[] = {
        {"no node", [](auto& e) { e.without_node(); }, true},
        {"no sensor_type", [](auto& e) { e.node("sensor_type", std::nullopt); }, true},
        {"no model", [](auto& e) { e.device("model", std::nullopt); }, true},
        {"no displayName", [](auto& e) { e.device_attribute("displayName", std::nullopt); }, true},
        {"no gain", [](auto& e) { e.node_attribute("gain", std::nullopt); }, true},
        {"no color", [](auto& e) { e.node_attribute("color", std::nullopt); }, true},
        {"gain_min 60", [](auto& e) { e.node("gain_min", "60"); }, false},
        {"factor limits crossed", [](auto& e) { e.node("integrationTimeFact_max", "0"); }, false},
    };
    for (auto const& c : cases) {
        auto e = element();
        c.change(e);
        if (c.xml_error)
            EXPECT_THROW(build(e), common::exception_xml_error) << c.name;
        else
            EXPECT_THROW(build(e), common::exception_invalid_value) << c.name;
    }
}

TEST_F(VimbaDeviceStateTest, ReadsTheElement) {
    struct reading {
        char const* name;
        std::function<void(hspex_test::device_element&)> change;
        std::function<void(VimbaDeviceState const&)> check;
        // The complete log of the build in order, so an additional warning fails a case just as a
        // missing one does.
        std::vector<std::string> logged;
    };
    // Some cases expect a setting to be dropped without any warning: a trigger output line with no
    // source, and a throughput reference to a setting that does not exist, both leave the value
    // empty and log nothing of their own.
    reading const cases[] = {
        {"integration",
         [](auto& e) { e.device("init_integrationTime", "10").node("integrationTime_max", "15"); },
         [](auto const& s) {
             EXPECT_EQ(s.integration.value.integrationTime.value, 10);
             EXPECT_EQ(s.integration.value.integrationTimeFact.value, 2);
             // The exposure is the integration time times the factor, capped by the maximum: 10
             // times 2 gives 20, which is cut to 15. The requested integration time itself stays
             // 10.
             EXPECT_EQ(s.integration.value.exposureTime.value, 15);
         },
         {hw_binning_line}},
        {"no factor",
         [](auto& e) { e.node_attribute("integrationTimeFact", std::nullopt).device("init_integrationTime", "10"); },
         [](auto const& s) {
             // Without a factor the value is the lower end of its range, so the exposure becomes
             // 10 times 0.01, or 0.1. That product is compared with a tolerance for rounding.
             EXPECT_EQ(s.integration.value.integrationTimeFact.value, 0.01);
             EXPECT_EQ(s.integration.value.integrationTimeFact.minimum, 0.01);
             EXPECT_EQ(s.integration.value.integrationTimeFact.maximum, 100);
             EXPECT_DOUBLE_EQ(s.integration.value.exposureTime.value, 0.1);
         },
         {hw_binning_line}},
        {"gain 80",
         [](auto& e) { e.node_attribute("gain", "80"); },
         [](auto const& s) {
             // A gain outside the range is brought to the nearest limit and not refused: 80
             // becomes 50.
             EXPECT_EQ(s.gain.value.value, 50);
             EXPECT_EQ(s.gain.value.minimum, 0);
         },
         {hw_binning_line}},
        {"fps",
         [](auto& e) { e.device("init_fps", "0"); },
         [](auto const& s) { EXPECT_EQ(s.fps.value.value, smallest); },
         {hw_binning_line}},
        {"fps absent", [](auto&) {}, [](auto const& s) { EXPECT_EQ(s.fps.value.value, 1.0); }, {hw_binning_line}},
        {"formats",
         [](auto& e) { e.device("availpixelFormat", ";Mono8"); },
         [](auto const& s) {
             // The list is split at semicolons and empty pieces are kept, so a leading semicolon
             // gives an empty first entry.
             EXPECT_EQ(s.availpixelFormat, (std::vector<std::string>{"", "Mono8"}));
         },
         {hw_binning_line}},
        {"no formats",
         [](auto&) {},
         [](auto const& s) {
             EXPECT_EQ(s.availpixelFormat, std::vector<std::string>{"Mono8"});
             EXPECT_EQ(s.pixelFormat.value, "Mono8");
         },
         {hw_binning_line}},
        {"sw binning",
         [](auto& e) { e.device("xBinningSW", "2"); },
         [](auto const& s) {
             // One factor is enough to switch software binning on, and the missing one counts as
             // 1. Two factors of 1 leave it empty, as the next case shows.
             EXPECT_EQ(s.swBinning, (VimbaDeviceState::binning_t{2, 1, true}));
         },
         {"cam sw binning: 2 / 1", hw_binning_line}},
        {"no sw binning",
         [](auto& e) { e.device("xBinningSW", "1").device("yBinningSW", "1"); },
         [](auto const& s) { EXPECT_FALSE(s.swBinning); },
         {hw_binning_line}},
        {"sw binning factor 0",
         [](auto& e) { e.device("xBinningSW", "0").device("yBinningSW", "2"); },
         [](auto const& s) {
             // A factor of 0 is replaced by 1 and reported. The binning still exists because the
             // other factor is 2.
             EXPECT_EQ(s.swBinning, (VimbaDeviceState::binning_t{1, 2, true}));
         },
         {"cam xBinningSW 0 is read as 1", "cam sw binning: 1 / 2", hw_binning_line}},
        {"hw binning average",
         [](auto& e) { e.device("xBinningHW", "2").device("yBinningHW", "3").device("BinningHWAvg", "true"); },
         [](auto const& s) {
             // The third member is false because BinningHWAvg asks for averaging. It is true in
             // the software binning cases, which do not.
             EXPECT_EQ(s.hwBinning, (VimbaDeviceState::binning_t{2, 3, false}));
         },
         {"sensor mode remove. Using new default value", "cam hw binning: 2 / 3"}},
        {"trigger out line without source",
         [](auto& e) { e.device("TriggerOutLine", "Line1"); },
         [](auto const& s) { EXPECT_FALSE(s.TriggerOutLine); },
         {hw_binning_line}},
        {"trigger in",
         [](auto& e) { e.device("triggerInActivation", "RisingEdge").device("TriggerInLine", "Line0"); },
         [](auto const& s) { EXPECT_EQ(s.TriggerInLine, "Line0"); },
         {hw_binning_line}},
        {"throughput",
         [](auto& e) { e.device("device_throughput_limit_ref", "vimba_limit"); },
         [](auto const& s) { EXPECT_EQ(s.throughputLimit, 200000u); },
         {hw_binning_line}},
        {"throughput missing",
         [](auto& e) { e.device("device_throughput_limit_ref", "no_such_setting"); },
         [](auto const& s) { EXPECT_FALSE(s.throughputLimit); },
         {hw_binning_line}},
        {"defaults",
         [](auto&) {},
         [](auto const& s) {
             // Not everything here is a default: the channel and flipY come from element(), where
             // flipY is the one flag set to true.
             EXPECT_EQ(s.maxBufHeld, 64u);
             EXPECT_EQ(s.countingOffset, 1u);
             EXPECT_EQ(s.channel, "raw");
             EXPECT_EQ(s.user_field, "");
             EXPECT_EQ(s.BalanceRedFactor, 1.0);
             EXPECT_TRUE(s.flipY);
             EXPECT_FALSE(s.allowFragmentation);
         },
         {hw_binning_line}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = element();
        c.change(e);
        // Capturing starts after the element is changed and right before the build, so only the
        // build's own lines are compared.
        scoped_capture capture;
        auto const built = build(e);
        c.check(built);
        EXPECT_EQ(capture.texts(), c.logged);
    }
}

TEST_F(VimbaDeviceStateTest, SettingsStartPendingAndRequestsApplied) {
    auto s = build(element());
    // No set() has been called, yet these values already count as changes still to be applied, so
    // the initial configuration takes the same way as later changes.
    for (bool const pending : {s.fps.pending, s.integration.pending, s.gain.pending, s.triggerMode.pending,
                               s.pixelFormat.pending, s.run.pending})
        EXPECT_TRUE(pending);
    EXPECT_EQ(s.triggerMode.value, data::TriggerMode::Software);
    EXPECT_FALSE(s.run.value);
    // Requests differ from settings: if one started pending, a trigger or a clock adjustment would
    // be due that nobody asked for.
    EXPECT_FALSE(s.softwareTrigger.pending);
    EXPECT_FALSE(s.clockAdjustment.pending);
    EXPECT_EQ(s.clockAdjustment.value, 0);
    // Applied changes have had their promise fulfilled: a newer change starts a fresh one.
    auto const trigger = s.softwareTrigger.set({});
    // A wait of zero only polls. A timeout means the new future is still open, whereas a reused,
    // already fulfilled promise would report ready at once.
    EXPECT_EQ(trigger.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

}  // namespace
}  // namespace vexlar::mods::vimba
