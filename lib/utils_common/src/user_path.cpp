/*
 * Picks the folder for user data and derives dated folder names and measurement names. Candidates
 * are tried in a fixed order: the settings file, the home directory, then the working directory.
 * The first that exists or can be created wins, and the search runs anew on each call. Unusable
 * candidates are logged, and an exception is raised when none is left.
 */
#include "vexlar/common/user_path.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/string.hpp"
#include "vexlar/common/tools.hpp"

#include <ctime>
#include <optional>

namespace vexlar::common {

namespace impl {

// The folder the library makes below the home or the working directory.
constexpr char user_dir[] = "Vexlar";

std::filesystem::path get_user_dir_path() { return get_home_path(); }

}  // namespace impl

namespace {

// Creates the directory with its parents; true when it is a directory afterwards.
bool make_directory(std::filesystem::path const& path) {
    std::error_code error;
    // The returned bool is false for a directory that already existed, so it is ignored and the
    // directory is checked afterwards. The error code overload reports failure without throwing,
    // which lets the caller try the next candidate.
    std::filesystem::create_directories(path, error);
    return !error && std::filesystem::is_directory(path, error);
}

std::optional<std::filesystem::path> settings_candidate() {
    auto const property =
        settings_file::instance("").get_property(std::string(literals_settings_file::overwrite_home.name));
    auto const value = property.node().attribute("value");
    // A missing attribute means that nothing is configured. One that is present but empty gives an
    // empty path, which make_directory turns down.
    if (!value) return std::nullopt;
    return std::filesystem::path(value.value());
}

std::optional<std::filesystem::path> home_candidate() {
    try {
        return impl::get_user_dir_path() / impl::user_dir;
    } catch (exception_environment_variable_not_found const&) {
        return std::nullopt;  // already logged
    }
}

std::optional<std::filesystem::path> working_directory_candidate() {
    std::error_code error;
    auto const working_directory = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    return working_directory / impl::user_dir;
}

}  // namespace

// May create a directory as a side effect. An absent setting is passed over silently; a configured
// path that cannot be used is logged before the fallback.
std::filesystem::path get_vexlar_user_path() {
    if (auto const configured = settings_candidate()) {
        if (make_directory(*configured)) return *configured;
        log_error(translate("Could not find/create/access user path specified by settings file. Trying default user "
                            "directory."),
                  "hspex_libs");
    }
    if (auto const home = home_candidate(); home && make_directory(*home)) return *home;
    log_error(translate("Could not find/create/access user path at default location. Trying current directory."),
              "hspex_libs");
    if (auto const working = working_directory_candidate(); working && make_directory(*working)) return *working;
    log_error(translate("Could not find/create/access user path in current directory. Trying current directory."),
              "hspex_libs");
    throw exception_filesystem(translate("Failed to find / create / access user path."), 1);
}

std::filesystem::path get_daily_based_user_dir(std::chrono::system_clock::time_point const& time) {
    auto const nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    std::time_t const seconds = nanoseconds / 1'000'000'000;
    std::tm day{};
    // Days are split at midnight UTC, whatever the local time zone. gmtime_r fills the local
    // struct, so concurrent calls share no buffer.
    gmtime_r(&seconds, &day);
    // tm_year counts from 1900 and tm_mon from 0: 124, 2 and 5 give "2024_03_05".
    return pad(day.tm_year + 1900, 4, '0') + "_" + pad(day.tm_mon + 1, 2, '0') + "_" + pad(day.tm_mday, 2, '0');
}

// Creates the user folder if needed, but not the dated folder below it.
std::filesystem::path get_daily_based_user_path(std::chrono::system_clock::time_point const& time) {
    return get_vexlar_user_path() / get_daily_based_user_dir(time);
}

// Cuts the file name at its first dot and appends the suffix unless the name already holds it
// anywhere, extension included. With "raw", "scan.tar.gz" gives "scan_raw", and "scan_raw.hdr"
// also gives "scan_raw". An empty suffix is found in every name, so the stem comes back alone.
std::string produce_clean_measurement_name(std::filesystem::path path, std::string suffix) {
    std::string const name = path.filename().string();
    std::string const stem = name.substr(0, name.find('.'));
    if (name.find(suffix) != std::string::npos) return stem;
    return stem + "_" + suffix;
}

}  // namespace vexlar::common
