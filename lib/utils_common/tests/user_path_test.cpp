/*
 * Checks how the user directory is chosen, how daily directories are named after the UTC date, and
 * how measurement names are derived from file paths. The choice goes from the measurement_dir
 * setting to the home directory and then to the working directory, logging errors on the way, and
 * throws when the last candidate fails too. The fallback test walks down this chain in one
 * process, changing settings, environment and files between calls. Expected log texts are shared
 * constants that must match the logged wording exactly.
 */
#include "vexlar/common/user_path.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <cstdlib>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

using namespace vexlar::common;
namespace fs = std::filesystem;

namespace {

// Keeps the error entries in logging order, so that tests can check by index which step failed
// first and other levels do not disturb the count.
std::vector<std::string> error_lines(hspex_test::scoped_capture const& capture) {
    std::vector<std::string> lines;
    for (auto const& entry : capture.entries())
        if (entry.level == level::error) lines.push_back(entry.text);
    return lines;
}

std::string const settings_line =
    "Could not find/create/access user path specified by settings file. Trying default user directory.";
std::string const default_line =
    "Could not find/create/access user path at default location. Trying current directory.";
std::string const current_line =
    "Could not find/create/access user path in current directory. Trying current directory.";

// sys_days counts UTC days, so the machine's time zone does not shift the date.
std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, std::chrono::seconds time_of_day) {
    return std::chrono::sys_days(std::chrono::year(year) / month / day) + time_of_day;
}

}  // namespace

TEST(UserPath, DailyDirectoryIsTheUtcDay) {
    using namespace std::chrono_literals;
    // One second before midnight still belongs to the 7th, and month and day are padded to two
    // digits.
    EXPECT_EQ(get_daily_based_user_dir(utc(2023, 5, 7, 23h + 59min + 59s)), fs::path("2023_05_07"));
    EXPECT_EQ(get_daily_based_user_dir(utc(2024, 12, 31, 0s)), fs::path("2024_12_31"));
    EXPECT_EQ(get_daily_based_user_dir(utc(1970, 1, 1, 0s)), fs::path("1970_01_01"));
}

TEST(UserPath, CleanMeasurementNames) {
    struct name_case {
        fs::path path;
        std::string suffix;
        std::string name;
    };
    // The name ends at the first dot, so "a.b.vx3" becomes "a", and the suffix follows after an
    // underscore. It is left out when empty, when the name already ends in it, or when the
    // extension equals it, as with "a.cube". A path without a file name gives just "_x".
    name_case const cases[] = {
        {"dir/meas.vx3", "cube", "meas_cube"},
        {"dir/meas_cube.vx3", "cube", "meas_cube"},
        {"a.cube", "cube", "a"},
        {"dir/a.b.vx3", "cube", "a_cube"},
        {"dir/", "x", "_x"},
        {"m.vx3", "", "m"},
        {"with space?.vx3", "z", "with space?_z"},
    };
    for (auto const& c : cases) EXPECT_EQ(produce_clean_measurement_name(c.path, c.suffix), c.name) << c.path;
}

// The steps build on one another, so their order matters. An unset measurement_dir leads silently
// to Vexlar under home, and a usable one is taken as it is. "blocked" is a regular file, so no
// directory can be created below it and home is used again, with one error. Without HOME, the
// working directory serves and three errors are logged. Finally a file named Vexlar blocks that
// place as well.
TEST(UserPath, FallsBackFromSettingsToHomeToWorkingDirectory) {
    // The settings instance, HOME and the working directory belong to the whole process, so
    // changing them here must not reach other tests.
    HSPEX_IN_FRESH_PROCESS({
        fs::path const base = fs::temp_directory_path() / "hspex_user_path";
        fs::remove_all(base);
        fs::create_directories(base / "home");
        fs::create_directories(base / "work");
        fs::create_directories(base / "chosen");
        std::ofstream(base / "blocked") << "a file";
        fs::current_path(base / "work");
        ::setenv("HOME", (base / "home").c_str(), 1);
        auto const& loaded =
            [] {
                hspex_test::settings_directory const settings("user_path", {});
                // std::ref keeps the lambda from returning a copy; later force_property calls have
                // to act on the shared instance that the path lookup reads.
                return std::ref(settings_file::instance(settings.path.string()));
            }()
                .get();

        {  // no measurement_dir: home, silently
            hspex_test::scoped_capture capture;
            EXPECT_EQ(get_vexlar_user_path(), base / "home" / "Vexlar");
            EXPECT_TRUE(fs::is_directory(base / "home" / "Vexlar"));
            EXPECT_EQ(get_daily_based_user_path(utc(2023, 5, 7, std::chrono::seconds(0))),
                      base / "home" / "Vexlar" / "2023_05_07");
            EXPECT_FALSE(fs::exists(base / "home" / "Vexlar" / "2023_05_07"));
            EXPECT_TRUE(error_lines(capture).empty());
        }
        loaded.force_property("measurement_dir", (base / "chosen").string());
        EXPECT_EQ(get_vexlar_user_path(), base / "chosen");

        loaded.force_property("measurement_dir", (base / "blocked" / "sub").string());
        {
            hspex_test::scoped_capture capture;
            EXPECT_EQ(get_vexlar_user_path(), base / "home" / "Vexlar");
            EXPECT_EQ(error_lines(capture), std::vector<std::string>{settings_line});
        }
        ::unsetenv("HOME");
        {
            hspex_test::scoped_capture capture;
            EXPECT_EQ(get_vexlar_user_path(), base / "work" / "Vexlar");
            auto const lines = error_lines(capture);
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[0], settings_line);
            EXPECT_EQ(lines[2], default_line);
        }
        fs::remove_all(base / "work" / "Vexlar");
        std::ofstream(base / "work" / "Vexlar") << "a file";
        {
            hspex_test::scoped_capture capture;
            try {
                get_vexlar_user_path();
                // Reached when the call returns normally, which would otherwise let the test pass
                // without the exception.
                ADD_FAILURE() << "no exception";
            } catch (exception_filesystem const& error) {
                // Comparing the id rather than the rendered text keeps the check independent of
                // the language.
                EXPECT_EQ(vexlar::get_msgid(error.message), "Failed to find / create / access user path.");
            }
            auto const lines = error_lines(capture);
            ASSERT_EQ(lines.size(), 4u);
            EXPECT_EQ(lines[3], current_line);
        }
        fs::current_path(fs::temp_directory_path());
        fs::remove_all(base);
    });
}
