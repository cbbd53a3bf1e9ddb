/*
 * Writes a throwaway core.settings file for a test to open: property() builds the elements, the
 * constructor wraps them in the settings root, and the destructor deletes the directory.
 */
#pragma once
// A settings directory below the temporary directory with one settings file, removed again at the end.
#include "vexlar/common/xml_validator.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace sdk_test {

class settings_directory {
public:
    settings_directory(std::string const& name, std::string const& properties)
        : path(std::filesystem::temp_directory_path() / ("hspex_sdk_settings_" + name)) {
        // Files left by an earlier run under the same name must not mix with the new one.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        // The stream is a temporary, so the file is closed when this statement ends.
        std::ofstream(path / "core.settings") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings xmlns=\""
                                              << vexlar::common::library_namespace("/core/settings.xsd")
                                              << "\" version=\"3.3.1\">" << properties << "</settings>";
    }
    ~settings_directory() { std::filesystem::remove_all(path); }

    std::filesystem::path const path;
};

inline std::string property(std::string const& id, std::string const& value) {
    return "<property id=\"" + id + "\" value=\"" + value + "\"/>";
}

}  // namespace sdk_test
