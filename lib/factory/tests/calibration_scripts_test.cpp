#include "test_modules.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/factory/calibration.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace vexlar::factory {
namespace {

namespace capability = data::OperatingModeCapabilities;
namespace mode = data::OperatingMode;

Calibration with_operation(std::string const& operation) {
    test::register_test_modules();
    return Calibration(
        R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="1"/></product><operation>)" +
            operation + "</operation></configuration>",
        "", "init_id", "/cal", false, std::nullopt, std::nullopt);
}

// The refusal of a name that is none of its kind: the calibration's file, the kind and the name as written.
void expect_unknown(std::function<void()> const& request, std::string const& kind, std::string const& name) {
    try {
        request();
        ADD_FAILURE() << "taken: " << name;
    } catch (common::exception_parse_error const& error) {
        EXPECT_EQ(get_msgid(error.message), "The calibration '/cal' names an unknown " + kind + " '" + name + "'.");
    }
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
    // "software" and the nameless mode are no operating modes; the first in document order is named.
    expect_unknown([&] { made.get_scripts(); }, "operating mode", "");
}

TEST(CalibrationCapabilities, AnUnknownNameFailsEveryRequest) {
    for (std::string const name :
         {" ACQUISITION_CAPTURE", "acquisition_capture", "ACQUISITION_CAPTURE ", "X", "\xC3(", "\xEF\xBF\xBD("}) {
        auto const made = with_operation(R"(<mode name="Internal"><capability>)" + name +
                                         R"(</capability></mode><start mode="Internal"/>)");
        // A name that is no UTF-8 is quoted with U+FFFD for each byte that starts no character.
        std::string const quoted = name == "\xC3(" ? "\xEF\xBF\xBD(" : name;
        // Every request fails alike: a failed build is not kept.
        for (int i = 0; i < 2; ++i) expect_unknown([&] { made.get_capabilities(); }, "capability", quoted);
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
    EXPECT_EQ(
        scripts.start_script[0].arguments,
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
    struct {
        std::string start, named;
    } const cases[] = {{"", ""}, {"<start/>", ""}, {R"(<start mode="internal"/>)", "internal"}};
    for (auto const& [start, named] : cases) {
        auto const made = with_operation(
            std::string(R"(<mode name="Internal"><capability>ACQUISITION_CAPTURE</capability></mode>)") + start);
        for (int i = 0; i < 2; ++i) expect_unknown([&] { made.get_scripts(); }, "start mode", named);
        EXPECT_EQ(made.get_capabilities().at("Internal").size(), 1u) << start;
    }
}

}  // namespace
}  // namespace vexlar::factory
