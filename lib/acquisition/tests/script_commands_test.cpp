/*
 * Checks how script commands become setter calls, without a real acquisition context. The commands
 * template is instantiated with recording_target, which offers the setters and writes their calls
 * down as text, so a test compares strings to see which setter ran and with which values.
 * Arguments arrive as text; a readable one ends in a recorded call, an unreadable one throws
 * before a setter runs. Compensations take another way: they go to the target's calculator and
 * leave no recorded call.
 */
#include "script_commands.hpp"

#include "vexlar/acquisition/auto_exposure_calculator.hpp"
#include "vexlar/data/AutoExposureMetrics.h"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition::script {
namespace {

using common::relayed_types::update_status;

// Records every setter call as one line; the per-device setters refuse the id "nope".
struct recording_target {
    std::vector<std::string> calls;
    // The compensation commands reach this calculator directly. Its metrics function can return
    // zeros because the tests read back the stored compensations and compute no exposure.
    std::shared_ptr<AutoExposureCalculator> auto_exposure =
        std::make_shared<AutoExposureCalculator>([](AutoExposureCalculator::measurement_ptr) {
            return data::AutoExposureMetrics{0, 0};
        });

    update_future record(std::string call) {
        calls.push_back(std::move(call));
        return common::relayed_types::noop_promise();
    }
    // The check comes before record(), so a refused id leaves `calls` as it was. The
    // std::runtime_error is neither of the two kinds that the argument test catches.
    update_future device(std::string const& name, std::string const& id, std::string const& value) {
        if (id == "nope") throw std::runtime_error("no device " + id);
        return record(name + " " + id + " " + value);
    }
    // std::to_string prints six decimals, so 12.5 is recorded as "integration 12.500000".
    update_future set_integration_time(double value) { return record("integration " + std::to_string(value)); }
    update_future set_auto_exp(bool on) { return record(std::string("auto ") + (on ? "on" : "off")); }
    update_future set_fps(double value) { return record("fps " + std::to_string(value)); }
    update_future set_average(unsigned count) { return record("average " + std::to_string(count)); }
    update_future set_operation_mode(data::OperatingMode::OperatingMode mode) {
        return record("mode " + data::OperatingMode::dict2->at(mode));
    }
    update_future set_integration_time_multiplier(std::string const& id, double factor) {
        return device("multiplier", id, std::to_string(factor));
    }
    update_future set_gain(std::string const& id, double gain) { return device("gain", id, std::to_string(gain)); }
    update_future set_pixel_format(std::string const& id, std::string const& format) {
        return device("format", id, format);
    }
    update_future set_trigger_mode(std::string const& id, data::TriggerMode::TriggerMode mode) {
        return device("trigger", id, data::TriggerMode::dict2->at(mode));
    }
};

using run = commands<recording_target>;

// The rows also fix how loosely arguments are read. " 12.5ms" gives 12.5: the leading space and
// the trailing unit are passed over. Auto exposure goes on for the exact word "true"; "True" or a
// missing value switches it off. A gain without a deviceID still reaches the setter, with nothing
// between the two spaces of the recorded line.
TEST(ScriptCommands, EachCommandCallsItsSetterWithItsArguments) {
    struct row {
        factory::command_wrapper command;
        std::string call;
    };
    std::vector<row> const rows = {
        {{"acquisition_setIntegrationTime", {{"value", " 12.5ms"}}}, "integration 12.500000"},
        {{"acquisition_setAutoExposure", {{"value", "true"}}}, "auto on"},
        {{"acquisition_setAutoExposure", {{"value", "True"}}}, "auto off"},
        {{"acquisition_setAutoExposure", {}}, "auto off"},
        {{"acquisition_setFPS", {{"value", "10"}}}, "fps 10.000000"},
        {{"acquisition_setAveraging", {{"value", "4"}}}, "average 4"},
        {{"operation_setMode", {{"value", "Internal"}}}, "mode Internal"},
        {{"acquisition_setIntegrationTimeMultiplier", {{"deviceID", "cam"}, {"value", "2"}}},
         "multiplier cam 2.000000"},
        {{"acquisition_setGain", {{"deviceID", "cam"}, {"value", "2.5"}}}, "gain cam 2.500000"},
        {{"acquisition_setPixelFormat", {{"deviceID", "cam"}, {"value", "Mono12"}}}, "format cam Mono12"},
        {{"acquisition_setTriggerMode", {{"deviceID", "cam"}, {"value", "InternalClock"}}},
         "trigger cam InternalClock"},
        {{"acquisition_setGain", {{"value", "1"}}}, "gain  1.000000"},
    };
    for (auto const& [command, call] : rows) {
        recording_target target;
        auto const future = run::execute_command(target, command);
        // The zero wait demands that the command is finished on return and keeps get() from
        // blocking on a pending one.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << command.command;
        EXPECT_EQ(future.get(), update_status::done) << command.command;
        EXPECT_EQ(target.calls, std::vector<std::string>{call}) << command.command;
    }
}

TEST(ScriptCommands, CompensationsAreTakenAtOnce) {
    recording_target target;
    EXPECT_EQ(run::execute_command(target, {"acquisition_setAutoExposureCompensation", {{"value", "0.5"}}}).get(),
              update_status::done);
    EXPECT_EQ(run::execute_command(target, {"acquisition_setAutoExposureCompensationFactory", {{"value", "2"}}}).get(),
              update_status::done);
    // The two values differ, so a mix-up of the two compensations would show.
    EXPECT_DOUBLE_EQ(target.auto_exposure->get_auto_exp_comp(), 0.5);
    EXPECT_DOUBLE_EQ(target.auto_exposure->get_auto_exp_comp_2(), 2.0);
    EXPECT_TRUE(target.calls.empty());
}

// The name differs from acquisition_setFPS in case alone. Names are matched exactly, and a miss is
// no failure: it leaves a log line and a finished future.
TEST(ScriptCommands, AnUnknownCommandIsLoggedAndSucceeds) {
    hspex_test::scoped_capture capture;
    recording_target target;
    auto const future = run::execute_command(target, {"acquisition_setFps", {{"value", "10"}}});
    EXPECT_EQ(future.get(), update_status::done);
    EXPECT_TRUE(target.calls.empty());
    auto const texts = capture.texts();
    EXPECT_NE(std::ranges::find(texts, "Executing command acquisition_setFps"), texts.end());
    EXPECT_NE(std::ranges::find(texts, "ignoring command on script: acquisition_setFps"), texts.end());
}

// Hostile arguments: each fails the command with the reading's own error before any setter is called.
TEST(ScriptCommands, ArgumentsThatCannotBeReadFailTheCommand) {
    struct row {
        factory::command_wrapper command;
        char const* kind;
    };
    // Counts have to fit an unsigned: -1 and 4294967296, one more than 32 bits hold, are out of
    // range and do not wrap. Enumeration words are looked up in their exact case, so "internal" is
    // out of range, whereas an unreadable number is an invalid argument. The row with id "nope"
    // and value "?" fixes the order: the value is read first, or the target's runtime_error would
    // come instead.
    std::vector<row> const rows = {
        {{"acquisition_setFPS", {{"value", "abc"}}}, "invalid_argument"},
        {{"acquisition_setFPS", {}}, "invalid_argument"},
        {{"acquisition_setFPS", {{"value", "1e999"}}}, "out_of_range"},
        {{"acquisition_setIntegrationTime", {{"value", ""}}}, "invalid_argument"},
        {{"acquisition_setAveraging", {{"value", "x4"}}}, "invalid_argument"},
        {{"acquisition_setAveraging", {{"value", "-1"}}}, "out_of_range"},
        {{"acquisition_setAveraging", {{"value", "4294967296"}}}, "out_of_range"},
        {{"acquisition_setAveraging", {{"value", "99999999999999999999999"}}}, "out_of_range"},
        {{"operation_setMode", {{"value", "internal"}}}, "out_of_range"},
        {{"operation_setMode", {}}, "out_of_range"},
        {{"acquisition_setTriggerMode", {{"deviceID", "cam"}, {"value", "Internal"}}}, "out_of_range"},
        {{"acquisition_setGain", {{"deviceID", "nope"}, {"value", "?"}}}, "invalid_argument"},
        {{"acquisition_setAutoExposureCompensation", {{"value", "--"}}}, "invalid_argument"},
    };
    for (auto const& [command, kind] : rows) {
        recording_target target;
        // "none" stays when nothing is thrown and matches no row. An exception of another type
        // leaves the loop and fails the test.
        std::string seen = "none";
        try {
            run::execute_command(target, command);
        } catch (std::invalid_argument const&) {
            seen = "invalid_argument";
        } catch (std::out_of_range const&) {
            seen = "out_of_range";
        }
        EXPECT_EQ(seen, kind) << command.command;
        EXPECT_TRUE(target.calls.empty()) << command.command;
    }
}

TEST(ScriptCommands, ATypeWithoutAReadingIsRefusedAndLogged) {
    hspex_test::scoped_capture capture;
    EXPECT_THROW(to_value<float>("1"), common::exception_invalid_argument);
    auto const entries = capture.entries();
    // Level, channel, beginning and end of the text are compared; what stands between the quotes
    // is left open.
    EXPECT_TRUE(std::ranges::any_of(entries, [](auto const& entry) {
        return entry.level == common::level::error && entry.channel == "hspex_libs" &&
               entry.text.starts_with("Could not match '") && entry.text.ends_with("'. Invalid argument.");
    }));
}

}  // namespace
}  // namespace vexlar::acquisition::script
