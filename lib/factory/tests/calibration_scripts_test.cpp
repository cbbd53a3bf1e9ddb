#include "test_modules.hpp"

#include "vexlar/factory/calibration.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace vexlar::factory {
namespace {

namespace capability = data::OperatingModeCapabilities;
namespace mode = data::OperatingMode;

Calibration with_operation(std::string const& operation) {
    test::register_test_modules();
    return Calibration(R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="1"/></product><operation>)" +
                           operation + "</operation></configuration>",
                       "", "init_id", "/cal", false, std::nullopt, std::nullopt);
}

TEST(CalibrationCapabilities, AreCollectedPerModeName) {
    auto const made = with_operation(R"(
        <mode name="Internal"><capability>ACQUISITION_CAPTURE</capability><capability>PROCESSING_CUBE_RAW</capability>
            <script><a/><b/></script></mode>
        <mode name="Software"><capability>PROCESSING_SET_DISTANCECLAIB</capability><capability/>
            <capability>PROCESSING_SET_DISTANCECALIB</capability></mode>
        <mode name="External"><capability>ACQUISITION_SNAPSHOT</capability></mode>
        <mode name="External"><capability>PROCESSING_SET_DARK</capability></mode>
        <mode><capability>PROCESSING_SAVE_FILE</capability></mode>
        <mode name="software"/>
        <start mode="Internal"/>)");
    capabilities_t const expected{
        {"Internal", {capability::ACQUISITION_CAPTURE, capability::PROCESSING_CUBE_RAW}},
        {"Software", {capability::PROCESSING_SET_DISTANCECALIB}},
        {"External", {capability::PROCESSING_SET_DARK}},
        {"", {capability::PROCESSING_SAVE_FILE}},
        {"software", {}},
    };
    EXPECT_EQ(made.get_capabilities(), expected);
    EXPECT_EQ(*made.get_capabilities().at("Software").begin(), 2055);
    // "software" and the nameless mode are no operating modes.
    EXPECT_THROW(made.get_scripts(), std::out_of_range);
}

TEST(CalibrationCapabilities, AnUnknownNameFailsEveryRequest) {
    for (char const* name : {" ACQUISITION_CAPTURE", "acquisition_capture", "ACQUISITION_CAPTURE ", "X"}) {
        auto const made = with_operation(std::string(R"(<mode name="Internal"><capability>)") + name +
                                         R"(</capability></mode><start mode="Internal"/>)");
        EXPECT_THROW(made.get_capabilities(), std::out_of_range) << name;
        EXPECT_THROW(made.get_capabilities(), std::out_of_range) << name;
        EXPECT_NO_THROW(made.get_scripts()) << name;
    }
}

TEST(CalibrationScripts, HoldTheStartScriptAndOneScriptPerMode) {
    auto const made = with_operation(R"(
        <start mode="External"><script><Open xmlns="urn:x" xmlns:p="urn:p" name="cam" value="1" p:extra="e"/>
            <Wait/></script></start>
        <mode name="External"><script><first/></script></mode>
        <mode name="Internal"><capability>ACQUISITION_CAPTURE</capability><script><Set value="2"/></script></mode>
        <mode name="External"><script><second/></script></mode>
        <mode name="Changing"/>)");
    scripts_t const scripts = made.get_scripts();
    EXPECT_EQ(scripts.start_mode, mode::External);
    ASSERT_EQ(scripts.start_script.size(), 2u);
    EXPECT_EQ(scripts.start_script[0].command, "Open");
    EXPECT_EQ(scripts.start_script[0].arguments,
              (std::map<std::string, std::string>{{"name", "cam"}, {"value", "1"}, {"xmlns:p", "urn:p"}, {"p:extra", "e"}}));
    EXPECT_EQ(scripts.start_script[1].command, "Wait");
    EXPECT_TRUE(scripts.start_script[1].arguments.empty());

    ASSERT_EQ(scripts.mode_scripts.size(), 3u);
    ASSERT_EQ(scripts.mode_scripts.at(mode::External).size(), 1u);
    EXPECT_EQ(scripts.mode_scripts.at(mode::External)[0].command, "second");
    EXPECT_EQ(scripts.mode_scripts.at(mode::Internal)[0].arguments.at("value"), "2");
    EXPECT_TRUE(scripts.mode_scripts.at(mode::Changing).empty());
}

TEST(CalibrationScripts, AStartModeWithoutScriptGivesAnEmptyStartScript) {
    auto const made = with_operation(R"(<start mode="Internal"/>)");
    scripts_t const scripts = made.get_scripts();
    EXPECT_TRUE(scripts.start_script.empty());
    EXPECT_EQ(scripts.start_mode, 2);
    EXPECT_TRUE(scripts.mode_scripts.empty());
    EXPECT_TRUE(made.get_capabilities().empty());
}

TEST(CalibrationScripts, FailWithoutAKnownStartMode) {
    for (char const* start : {"", "<start/>", R"(<start mode="internal"/>)"}) {
        auto const made = with_operation(std::string(R"(<mode name="Internal"><capability>ACQUISITION_CAPTURE</capability></mode>)") + start);
        EXPECT_THROW(made.get_scripts(), std::out_of_range) << start;
        EXPECT_THROW(made.get_scripts(), std::out_of_range) << start;
        EXPECT_EQ(made.get_capabilities().at("Internal").size(), 1u) << start;
    }
}

}  // namespace
}  // namespace vexlar::factory
