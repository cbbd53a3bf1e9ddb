/*
 * Checks how the configuration directory is derived from the directory of the executable, and that
 * the user and factory paths are built below it.
 */
#include "vexlar/common/literals_filesystem.hpp"

#include "vexlar/common/process.hpp"

#include <gtest/gtest.h>

using namespace vexlar::common::literals_filesystem;

TEST(LiteralsFilesystem, ConfigurationDirectoryFollowsTheExecutable) {
    // Only the exact text "/bin" is redirected to "/etc/hspex". A trailing slash or a longer path
    // ending in bin is returned unchanged, and so is an empty path.
    std::pair<std::filesystem::path, std::filesystem::path> const cases[] = {
        {"/bin", "/etc/hspex"},
        {"/bin/", "/bin/"},
        {"/usr/bin", "/usr/bin"},
        {"/opt/tool/bin", "/opt/tool/bin"},
        {"/", "/"},
        {"", ""},
    };
    for (auto const& [executable_directory, expected] : cases)
        EXPECT_EQ(getCfgDir(executable_directory), expected) << executable_directory;
    EXPECT_EQ(*cfg_dir, vexlar::tools::process_path());
}

TEST(LiteralsFilesystem, LayoutBelowTheConfigurationDirectory) {
    EXPECT_EQ(*user_dir, *cfg_dir / "user");
    EXPECT_EQ(*factory_file, *cfg_dir / "factory" / "init.xml");
    EXPECT_EQ(*factory_file_encrypted, *cfg_dir / "factory" / "init.daq");
    EXPECT_EQ(factory_file->filename(), "init.xml");
    EXPECT_EQ(std::filesystem::path(getCfgDir("")) / "user", "user");
}
