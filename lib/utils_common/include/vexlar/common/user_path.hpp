#pragma once
// Where the user's data goes, and how measurement file names become base names of export files.
#include <chrono>
#include <filesystem>
#include <string>

namespace vexlar::common {

// The user's data directory, created if needed: the settings' "measurement_dir" when it can be used, else
// $HOME/Vexlar, else Vexlar in the working directory. Each candidate that fails is logged; when none can be
// used, exception_filesystem.
std::filesystem::path get_vexlar_user_path();
// The relative directory of that day in UTC, as 2023_05_07.
std::filesystem::path get_daily_based_user_dir(std::chrono::system_clock::time_point const& time);
// get_vexlar_user_path() / get_daily_based_user_dir(time); the day's directory is not created.
std::filesystem::path get_daily_based_user_path(std::chrono::system_clock::time_point const& time);
// The file name up to its first dot, followed by "_" and the suffix unless the file name already holds it.
std::string produce_clean_measurement_name(std::filesystem::path path, std::string suffix);

namespace impl {
// The user's home directory; raises exception_environment_variable_not_found when HOME is not set.
std::filesystem::path get_user_dir_path();
}  // namespace impl

}  // namespace vexlar::common
