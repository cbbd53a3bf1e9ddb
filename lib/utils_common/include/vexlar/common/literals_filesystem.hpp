#pragma once
// Where the library finds its configuration, relative to the running executable, and the extensions of its
// own files. Header constants with internal linkage: every including unit builds its own, equal copy.
#include <filesystem>
#include <string>

namespace vexlar::common::literals_filesystem {

// The configuration directory for an executable in `executable_directory`: that directory, or "/etc/hspex"
// for "/bin".
std::filesystem::path getCfgDir(std::filesystem::path const& executable_directory);
// The configuration directory of the running executable (relative paths when its path cannot be read).
std::filesystem::path getCfgDir();

std::filesystem::path const cfg_dir = getCfgDir();
std::filesystem::path const user_dir = cfg_dir / "user";
// Extensions without their dot, compared without regard to case.
std::string const measurement_file_extension = "VX3";
std::string const session_file_extension = "VX3S";
std::string const session_file_extension2 = "VX3C";
std::string const settings_file_extension = "settings";
std::string const calibration_folder_name_ = "Calibration";
// The factory extensions carry their dot: they are appended to the file name.
std::string const factory_file_extension = ".xml";
std::string const factory_file_encrypted_extension = ".daq";
std::filesystem::path const factory_file_directory = cfg_dir / "factory";
std::string const factory_file_name = "init";
std::filesystem::path const factory_file = factory_file_directory / (factory_file_name + factory_file_extension);
std::filesystem::path const factory_file_encrypted =
    factory_file_directory / (factory_file_name + factory_file_encrypted_extension);

}  // namespace vexlar::common::literals_filesystem
