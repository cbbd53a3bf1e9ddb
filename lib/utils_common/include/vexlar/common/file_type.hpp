#pragma once
// What kind of file a path names, told by its extension in any letter case; the path need not exist.
#include <filesystem>

namespace vexlar::common {

enum class file_kind { directory = 0, measurement = 1, session = 2, settings = 3, missing = 4, other = 5 };

bool is_settings_file(std::filesystem::path const& path);
bool is_measurement_file(std::filesystem::path const& path);
// Either of the two session file extensions.
bool is_session_file(std::filesystem::path const& path);

// An existing directory first, then the extension, then whether anything exists at the path. Raises
// std::filesystem::filesystem_error when the status cannot be read for a reason other than absence.
file_kind get_file_type(std::filesystem::path const& path);

}  // namespace vexlar::common
