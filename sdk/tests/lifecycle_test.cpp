/*
 * Checks the version texts, start-up and shut-down of the library through its C interface, reading
 * each outcome from the returned status and last_error(). The log level, the settings and the
 * stores belong to the whole process, and some of them are fixed by the first call, so the
 * start-up and shut-down cases each run in a fresh process. Where log lines matter, keep_message
 * collects them in `received`, and the point at which it is registered decides which lines are
 * seen.
 */
#include "last_error.hpp"
#include "stores.hpp"

#include "hspex_test/settings_directory.hpp"

#include "hspex.h"

#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"

#include "hspex_test/fresh_process.hpp"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;

namespace {

// Filled only inside fresh processes, so each run starts with an empty list and may compare or
// count its whole content.
std::vector<std::string> received;
void keep_message(char const* text, int) { received.emplace_back(text); }

}  // namespace

TEST(Version, TextHoldsVersionAndBuildId) {
    char buffer[256];
    ASSERT_EQ(hspex_version(buffer), status_ok);
    std::string const text = buffer;
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(VEXLAR SDK v\. 3\.3\.1 build: [0-9a-f]{40})"))) << text;
    // "VEXLAR SDK v. 3.3.1 build: " takes 27 characters with its last space, and the build id 40
    // more.
    EXPECT_EQ(text.size(), 67u);
    EXPECT_EQ(last_error(), "Last function returned 'ok'.");
}

TEST(Version, PluginEngineVersion) {
    char buffer[256];
    ASSERT_EQ(hspex_get_userplugin_engine_version(buffer), status_ok);
    EXPECT_STREQ(buffer, "3.2.0");
}

TEST(Version, ANullBufferIsRefused) {
    EXPECT_EQ(hspex_version(nullptr), status_error);
    EXPECT_EQ(last_error(), "input 'buffer' cannot be NULL in function: hspex_version");
    EXPECT_EQ(hspex_get_userplugin_engine_version(nullptr), status_error);
    EXPECT_EQ(last_error(), "input 'buffer' cannot be NULL in function: hspex_get_userplugin_engine_version");
}

// The directories give the same key the values 7 and 9, so the value read at the end tells which
// one is in force. The second hspex_init still returns ok and moves the level from 2 to 7, but the
// settings stay those of the first.
TEST(Init, TheFirstDirectoryAndTheLatestLevelHold) {
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory first("init_first", {{"sequence_number_overflow", "7"}});
        hspex_test::settings_directory second("init_second", {{"sequence_number_overflow", "9"}});
        ASSERT_EQ(hspex_init(first.path.c_str(), 2), status_ok);
        EXPECT_EQ(get_global_loglevel(), common::level::warning);
        ASSERT_EQ(hspex_init(second.path.c_str(), 7), status_ok);
        EXPECT_EQ(common::level_to_numeric(get_global_loglevel()), 7);
        EXPECT_EQ(common::settings_file::instance("").get(common::literals_settings_file::sequence_number_overflow), 7);
    });
}

// The user settings directory is user/settings beside the program, whatever the home directory.
TEST(Init, AnEmptyPathSelectsTheUserSettingsBesideTheProgram) {
    // HOME points to another settings directory, so a lookup there would name the wrong path. The
    // callback is registered before hspex_init because the line that names the directory is logged
    // during that call.
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory home("init_home", {});
        setenv("HOME", home.path.c_str(), 1);
        ASSERT_EQ(hspex_register_log_callback(keep_message, loglevel_debug), status_ok);
        EXPECT_EQ(hspex_init("", 3), status_ok) << last_error();
        EXPECT_EQ(get_global_loglevel(), common::level::info);
        // Named when it is read, or when it is missing.
        std::string const directory =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "user" / "settings").string();
        EXPECT_TRUE(std::ranges::any_of(received, [&](std::string const& text) {
            return text == "Load settings from " + directory ||
                   text == "Required directory '" + directory + "' not found.";
        })) << directory;
        hspex_reset_log_callback();
    });
}

// Each log function decides at its first call whether the global level admits it, and keeps that decision: the
// debug line of a failed call follows the level at the process's first debug line, which no later hspex_init
// changes. Registering a callback logs a debug line, at the default level (debug) when it comes first.
TEST(Init, TheLevelAtTheFirstDebugLineDecidesWhetherAFailedCallLogsItsOwn) {
    struct row {
        bool callback_first;
        int first, later;
        std::size_t lines;  // "error in hspex_calib_get_id": one per failed call, or none
    };
    // Row one: the first debug line comes at level warning and is refused, so raising the level
    // later brings back neither failed call's line: 0. Row two: it is admitted at debug, and
    // lowering the level to error does not silence the second call: 2. Row three: registering the
    // callback logs at the default debug level before hspex_init sets warning, so both calls still
    // log: 2.
    row const rows[] = {
        {false, loglevel_warning, loglevel_debug, 0},
        {false, loglevel_debug, loglevel_error, 2},
        {true, loglevel_warning, loglevel_warning, 2},
    };
    for (auto const& [callback_first, first, later, lines] : rows) {
        // One process per row, since a decision once made lasts as long as the process.
        HSPEX_IN_FRESH_PROCESS({
            hspex_test::settings_directory const settings("init_log_gate", {});
            auto const register_callback = [] {
                ASSERT_EQ(hspex_register_log_callback(keep_message, loglevel_debug), status_ok);
            };
            if (callback_first) register_callback();
            ASSERT_EQ(hspex_init(settings.path.c_str(), first), status_ok) << last_error();
            if (!callback_first) register_callback();
            char id[256];
            EXPECT_EQ(hspex_calib_get_id(12345, id), status_error);
            ASSERT_EQ(hspex_init(settings.path.c_str(), later), status_ok) << last_error();
            EXPECT_EQ(hspex_calib_get_id(12345, id), status_error);
            EXPECT_EQ(std::ranges::count(received, "error in hspex_calib_get_id"), lines)
                << callback_first << " " << first << " " << later;
            hspex_reset_log_callback();
        });
    }
}

// The level takes effect although the call fails: 1 is error, and it is in force after the
// refusal.
TEST(Init, ANullPathSetsTheLevelButOpensNoSettings) {
    HSPEX_IN_FRESH_PROCESS({
        EXPECT_EQ(hspex_init(nullptr, 1), status_error);
        EXPECT_EQ(last_error(), "input 'settings_path' cannot be NULL in function: hspex_init");
        EXPECT_EQ(get_global_loglevel(), common::level::error);
    });
}

// The stores are emptied in the order event, measurement, calibration, viewer, the reverse of how
// they are filled here; the worker is missing from the list because its store is kept. The promise
// is never fulfilled, so shut-down also succeeds with an asynchronous call pending. The callback's
// level 3 keeps out debug lines, leaving the shut-down message as the only entry, and a second
// shut-down succeeds without repeating it.
TEST(Shutdown, ReleasesTheStoresInOrderAndEndsLogging) {
    HSPEX_IN_FRESH_PROCESS({
        std::vector<std::string> destroyed;
        auto const recorded = [&destroyed]<class T>(std::string name) {
            // A shared_ptr built with a deleter runs it when the last owner goes, even for a null
            // pointer, so each release is recorded without building a real object.
            return std::shared_ptr<T>(static_cast<T*>(nullptr), [&destroyed, name](T*) { destroyed.push_back(name); });
        };
        sdk::vault_add(sdk::_viewerVault, recorded.operator()<processing::Viewer>("viewer"));
        sdk::vault_add(sdk::_calibrationContVault, recorded.operator()<factory::Calibration>("calibration"));
        sdk::vault_add(sdk::_mesuVault, recorded.operator()<data::Measurement>("measurement"));
        sdk::vault_add(sdk::_eventVault, recorded.operator()<common::event_base>("event"));
        int const worker = sdk::vault_add(sdk::_workerVault, recorded.operator()<processing::Worker>("worker"));
        std::promise<common::relayed_types::update_status> change;
        int const call = sdk::vault_add(sdk::_asyncCallVault, change.get_future().share());
        ASSERT_EQ(hspex_register_log_callback(keep_message, 3), status_ok);

        ASSERT_EQ(hspex_shutdown(), status_ok);
        EXPECT_EQ(destroyed, (std::vector<std::string>{"event", "measurement", "calibration", "viewer"}));
        EXPECT_EQ(received, std::vector<std::string>{"Hspex is shutting down..."});
        EXPECT_EQ(last_error(), "Last function returned 'ok'.");
        EXPECT_FALSE(get_logger().has_sinks());

        int state = 0;
        EXPECT_EQ(hspex_async_call_status(call, &state), status_error);
        EXPECT_EQ(last_error(), "The library has been shut down.");
        EXPECT_NO_THROW(sdk::vault_get(sdk::_workerVault, worker));  // workers outlive shut-down
        EXPECT_EQ(hspex_shutdown(), status_ok);
        EXPECT_EQ(received.size(), 1u);
    });
}
