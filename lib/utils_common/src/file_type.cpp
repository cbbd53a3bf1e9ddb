/*
 * Sorts a path into one file_kind from its status on disk and its extension. Directories are
 * recognised first, then the session, measurement and settings extensions; a path with none of
 * these is either other or missing.
 */
#include "vexlar/common/file_type.hpp"

#include "vexlar/common/literals_filesystem.hpp"
#include "vexlar/common/string.hpp"

namespace vexlar::common {

bool is_settings_file(std::filesystem::path const& path) {
    return is_extension(path, literals_filesystem::settings_file_extension);
}

bool is_measurement_file(std::filesystem::path const& path) {
    return is_extension(path, literals_filesystem::measurement_file_extension);
}

bool is_session_file(std::filesystem::path const& path) {
    return is_extension(path, literals_filesystem::session_file_extension) ||
           is_extension(path, literals_filesystem::session_file_extension2);
}

file_kind get_file_type(std::filesystem::path const& path) {
    std::filesystem::file_status const status = std::filesystem::status(path);
    if (std::filesystem::is_directory(status)) return file_kind::directory;
    if (is_session_file(path)) return file_kind::session;
    if (is_measurement_file(path)) return file_kind::measurement;
    if (is_settings_file(path)) return file_kind::settings;
    // Reached only without a known extension, so a session path that does not exist is still
    // reported as session, not as missing.
    return std::filesystem::exists(status) ? file_kind::other : file_kind::missing;
}

}  // namespace vexlar::common
