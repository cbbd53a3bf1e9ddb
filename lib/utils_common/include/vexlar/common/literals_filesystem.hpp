#pragma once
// Where the library finds its configuration, relative to the running executable, and the extensions of its
// own files. Header constants with internal linkage: every including unit builds its own, equal copy. The folders
// are immortal, since library threads read them while the process exits.
#include "vexlar/threads/immortal.hpp"

#include <filesystem>
#include <string>

namespace vexlar::common::literals_filesystem {

// The configuration directory for an executable in `executable_directory`: that directory, or "/etc/hspex"
// for "/bin".
std::filesystem::path getCfgDir(std::filesystem::path const& executable_directory);
// The configuration directory of the running executable (relative paths when its path cannot be read).
std::filesystem::path getCfgDir();

threads::immortal<std::filesystem::path> const cfg_dir(getCfgDir());
threads::immortal<std::filesystem::path> const user_dir(*cfg_dir / "user");
// Extensions without their dot, compared without regard to case.
constexpr char measurement_file_extension[] = "VX3";
constexpr char session_file_extension[] = "VX3S";
constexpr char session_file_extension2[] = "VX3C";
constexpr char settings_file_extension[] = "settings";
constexpr char calibration_folder_name_[] = "Calibration";
// The factory extensions carry their dot: they are appended to the file name.
constexpr char factory_file_extension[] = ".xml";
constexpr char factory_file_encrypted_extension[] = ".daq";
threads::immortal<std::filesystem::path> const factory_file_directory(*cfg_dir / "factory");
constexpr char factory_file_name[] = "init";
threads::immortal<std::filesystem::path> const factory_file(*factory_file_directory /
                                                            (std::string(factory_file_name) + factory_file_extension));
threads::immortal<std::filesystem::path> const factory_file_encrypted(
    *factory_file_directory / (std::string(factory_file_name) + factory_file_encrypted_extension));

}  // namespace vexlar::common::literals_filesystem
