/*
 * Checks how paths are sorted into settings, measurement and session files by extension, and how
 * get_file_type combines that with what is on disk. The first test needs no files; the second
 * builds a small temporary tree and removes it again.
 */
#include "vexlar/common/file_type.hpp"

#include <fstream>

#include <gtest/gtest.h>

using namespace vexlar::common;

TEST(FileType, ExtensionTestsIgnoreCaseAndExistence) {
    struct type_case {
        char const* path;
        bool settings;
        bool measurement;
        bool session;
    };
    // The last row matters: "settings" is a bare name without a dot, so it has no extension and
    // does not count as a settings file.
    type_case const cases[] = {
        {"dir/core.settings", true, false, false},
        {"b.SETTINGS", true, false, false},
        {"m.vx3", false, true, false},
        {"s.VX3S", false, false, true},
        {"s.vx3c", false, false, true},
        {"c.xml", false, false, false},
        {"noext", false, false, false},
        {"settings", false, false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_settings_file(c.path), c.settings) << c.path;
        EXPECT_EQ(is_measurement_file(c.path), c.measurement) << c.path;
        EXPECT_EQ(is_session_file(c.path), c.session) << c.path;
    }
}

TEST(FileType, KindsOfPaths) {
    auto const base = std::filesystem::temp_directory_path() / "hspex_file_type";
    // Clears what an aborted earlier run may have left, since a stale entry could change the
    // expected kinds.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "looks_like.vx3");
    std::ofstream(base / "data.txt") << "x";
    // A real directory wins over its extension. A known extension then decides even if nothing
    // exists at the path, and only unknown extensions are split into missing and other.
    std::pair<std::filesystem::path, file_kind> const cases[] = {
        {base / "looks_like.vx3", file_kind::directory}, {base / "missing.vx3s", file_kind::session},
        {base / "missing.VX3", file_kind::measurement},  {base / "missing.settings", file_kind::settings},
        {base / "missing.txt", file_kind::missing},      {base / "data.txt", file_kind::other},
    };
    for (auto const& [path, kind] : cases) EXPECT_EQ(get_file_type(path), kind) << path;
    std::filesystem::remove_all(base);
}
