#include "vexlar/data/calib_file.hpp"

#include "vexlar/common/file_safety.hpp"

#include <system_error>

namespace vexlar::data {

std::filesystem::path find_calib_file_path(std::string const& file_name, std::filesystem::path const& directory) {
    namespace fs = std::filesystem;
    auto const not_found = [&](std::errc reason) {
        std::error_code const code = std::make_error_code(reason);
        return file_name.empty() ? fs::filesystem_error("File not found", code)
                                 : fs::filesystem_error("File not found", file_name, directory, code);
    };
    // A name taken from a measurement must not lead out of the folders searched.
    if (!common::file_safety::is_plain_file_name(file_name)) throw not_found(std::errc::invalid_argument);

    // The measurement's own folders come first, so that a file in the working directory cannot stand in for
    // the one kept beside the measurement.
    std::error_code ignored;
    fs::path level = fs::absolute(directory, ignored).lexically_normal();
    if (!level.has_filename()) level = level.parent_path();
    while (!level.empty()) {
        for (fs::path const& candidate : {level / "Calibration" / file_name, level / file_name})
            if (fs::is_regular_file(candidate, ignored)) return candidate;
        if (level == level.root_path() || level.parent_path() == level) break;
        level = level.parent_path();
    }
    if (fs::path const here = fs::path(".") / file_name; fs::is_regular_file(here, ignored)) return here;
    throw not_found(std::errc::no_such_file_or_directory);
}

}  // namespace vexlar::data
