/*
 * Chooses the configuration directory: /etc/hspex for an executable directory of exactly /bin,
 * otherwise that directory itself, so /usr/bin comes back unchanged.
 */
#include "vexlar/common/literals_filesystem.hpp"

#include "vexlar/common/process.hpp"

namespace vexlar::common::literals_filesystem {

std::filesystem::path getCfgDir(std::filesystem::path const& executable_directory) {
    if (executable_directory == "/bin") return "/etc/hspex";
    return executable_directory;
}

std::filesystem::path getCfgDir() { return getCfgDir(tools::process_path()); }

}  // namespace vexlar::common::literals_filesystem
