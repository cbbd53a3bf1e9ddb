/*
 * Tests the lookup and running of outside programs with sh and with names that don't exist. Tests
 * that need a PATH without tools change it for the whole process and put the old value back before
 * they end.
 */
#include "hspex_test/tool_runner.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace hspex_test {
namespace {

// After -c and its script, sh takes the next word as $0, which the script prints back.
TEST(ToolRunner, GivesStatusOutputAndErrorsApart) {
    // The arguments reach the program as they are: no shell reads the quote or the semicolon.
    auto const run = run_tool("sh", {"-c", "printf '%s' \"$0\"; echo oops >&2; exit 3", "a'b; c"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 3);
    EXPECT_EQ(run->output, "a'b; c");
    EXPECT_EQ(run->errors, "oops\n");
}

TEST(ToolRunner, ReadsLargeOutputOnBothStreams) {
    // Both amounts exceed a usual pipe buffer of 65536 bytes, so sh could not finish if its error
    // stream were read to the end first.
    auto const run = run_tool("sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0);
    EXPECT_EQ(run->output.size(), 300000u);
    EXPECT_EQ(run->errors.size(), 200000u);
}

TEST(ToolRunner, RunsAProgramNamedByItsPathWhateverThePath) {
    // A copy is kept because setenv may invalidate the text getenv points to.
    std::string const path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    auto const run = run_tool("/bin/sh", {"-c", "echo found"});
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "found\n");
    EXPECT_FALSE(run_tool("/nonexistent/sh", {}));
}

TEST(ToolRunner, NamesTheMissingToolAndItsPackage) {
    EXPECT_FALSE(run_tool("hspex-no-such-tool", {}));
    EXPECT_EQ(missing_tools({"sh", "hspex-no-such-tool"}),
              "hspex-no-such-tool not found: install the package that provides it (scripts/install-deps.sh does)");
    EXPECT_EQ(missing_tools({"sh"}), "");
}

TEST(ToolRunner, NamesThePackagesOfTheFileReaders) {
    std::string const path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    // With no folder to search, even an installed tool counts as missing, so the result doesn't
    // depend on the machine.
    EXPECT_EQ(missing_tools({"exiftool"}),
              "exiftool not found: install libimage-exiftool-perl (scripts/install-deps.sh does)");
    EXPECT_EQ(missing_tools({"gdalinfo"}), "gdalinfo not found: install gdal-bin (scripts/install-deps.sh does)");
    EXPECT_EQ(missing_tools({"tiffdump"}), "tiffdump not found: install libtiff-tools (scripts/install-deps.sh does)");
    ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace hspex_test
