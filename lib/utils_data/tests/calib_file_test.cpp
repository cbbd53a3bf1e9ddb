/*
 * Checks the lookup of calibration files against a real folder tree under the system's temporary
 * directory. Tests place small files at several levels and search from the measurement folder.
 * Together they fix the order of preference: the measurement's own folder, then a Calibration
 * folder further up, then the plain parent folder, and the working directory last.
 */
#include "vexlar/data/calib_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vexlar::data {
namespace {

namespace fs = std::filesystem;

struct calibration_tree : ::testing::Test {
    // The test's name is part of the path, so tests running at the same time don't delete each
    // other's tree.
    fs::path root = fs::temp_directory_path() / "hspex_calib_file" /
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::path measurement = root / "run1" / "m1";

    void SetUp() override {
        // Nothing cleans up after a test, so leftovers of an earlier run have to go first.
        fs::remove_all(root);
        fs::create_directories(measurement);
    }
    void place(fs::path const& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }
};

TEST_F(calibration_tree, prefers_the_calibration_folder_and_walks_up_to_the_root) {
    place(root / "init_a.xml");
    EXPECT_EQ(find_calib_file_path("init_a.xml", measurement), root / "init_a.xml");
    // The earlier file stays in place, so this one must win by rank and not by being the sole
    // candidate.
    place(root / "Calibration" / "init_a.xml");
    EXPECT_EQ(find_calib_file_path("init_a.xml", measurement), root / "Calibration" / "init_a.xml");
    place(measurement / "init_a.xml");
    EXPECT_EQ(find_calib_file_path("init_a.xml", measurement.string() + "/"), measurement / "init_a.xml");
}

TEST_F(calibration_tree, the_file_beside_the_measurement_wins_over_the_working_directorys) {
    fs::path const working = root / "working";
    place(working / "init_a.xml");
    place(working / "init_b.xml");
    place(root / "Calibration" / "init_a.xml");
    fs::path const previous = fs::current_path();
    fs::current_path(working);
    auto const beside = find_calib_file_path("init_a.xml", measurement);
    auto const only_here = find_calib_file_path("init_b.xml", measurement);
    // The working directory belongs to the whole process, so it is restored before the checks.
    fs::current_path(previous);
    EXPECT_EQ(beside, root / "Calibration" / "init_a.xml");
    EXPECT_EQ(only_here, fs::path(".") / "init_b.xml") << "the working directory still serves last";
}

TEST_F(calibration_tree, a_missing_file_names_the_file_and_the_directory) {
    try {
        find_calib_file_path("init_missing.daq", measurement);
        ADD_FAILURE();
    } catch (fs::filesystem_error const& error) {
        EXPECT_EQ(error.path1(), "init_missing.daq");
        EXPECT_EQ(error.path2(), measurement);
    }
    try {
        find_calib_file_path("", measurement);
        ADD_FAILURE();
    } catch (fs::filesystem_error const& error) {
        EXPECT_TRUE(error.path1().empty());
    }
}

TEST_F(calibration_tree, names_that_are_paths_are_refused) {
    // Seen from run1/m1, "../../secret" leads exactly to this existing file, so the exception
    // comes from refusing the name and not from a missing file.
    place(root / "secret");
    for (std::string const name : {"../../secret", "/etc/passwd", "..", "a\\b"})
        EXPECT_THROW(find_calib_file_path(name, measurement), fs::filesystem_error) << name;
}

}  // namespace
}  // namespace vexlar::data
