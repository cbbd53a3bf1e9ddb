#pragma once
// A settings directory of the test's own below the temporary directory, holding one settings file made of
// the given properties. Opening the process-wide settings from it is for fresh processes only.
#include "vexlar/common/xml_validator.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace hspex_test {

using settings_properties = std::vector<std::pair<std::string, std::string>>;

// Plain scheduling for the drivers' threads and frame pools, so that nothing depends on the rights of the test
// user.
inline settings_properties const plain_scheduling{{"camera_driver_thread_scheduler", "SCHED_OTHER"},
                                                  {"camera_driver_thread_priority", "0"},
                                                  {"device_communication_thread_priority", "0"},
                                                  {"frame_time_critical_thread_scheduler", "SCHED_OTHER"},
                                                  {"frame_time_critical_thread_priority", "0"}};

class settings_directory {
public:
    // `properties`: id and value of each property of "core.settings".
    settings_directory(std::string const& name, settings_properties const& properties)
        : path(std::filesystem::temp_directory_path() / ("hspex_settings_" + name)) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        std::ofstream file(path / "core.settings", std::ios::binary);
        file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings xmlns=\""
             << vexlar::common::library_namespace("/core/settings.xsd") << "\" version=\"3.3.1\">";
        for (auto const& [id, value] : properties) file << "<property id=\"" << id << "\" value=\"" << value << "\"/>";
        file << "</settings>";
    }
    ~settings_directory() { std::filesystem::remove_all(path); }
    settings_directory(settings_directory const&) = delete;
    settings_directory& operator=(settings_directory const&) = delete;

    std::filesystem::path const path;
};

}  // namespace hspex_test
