#include "vexlar/common/file_safety.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace vexlar::common::file_safety {
namespace {

// Names from files and records become file names below a folder; none may lead out of it.
TEST(PlainFileName, TakesOnlyNamesThatStayInTheirFolder) {
    struct case_t {
        std::string name;
        bool plain;
    };
    for (auto const& [name, plain] :
         {case_t{"m1", true}, case_t{"run1_m7.vx3", true}, case_t{".hidden", true}, case_t{"a.b.c", true},
          case_t{"", false}, case_t{".", false}, case_t{"..", false}, case_t{"a..b", false}, case_t{"../x", false},
          case_t{"a/b", false}, case_t{"a\\b", false}, case_t{"/abs", false}, case_t{std::string("a\0b", 3), false}})
        EXPECT_EQ(is_plain_file_name(name), plain) << name;
}

// A writer that reads back what it wrote (libtiff) takes the descriptor the temporary was made with: it reads
// and writes, and the file it publishes holds what went through it.
TEST(TemporaryFile, HandsOverADescriptorThatReadsAndWrites) {
    auto const folder = std::filesystem::temp_directory_path() / ("hspex_temporary_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto const target = folder / "taken.bin";
    {
        temporary_file temporary(target, "cannot open");
        int const descriptor = temporary.take_descriptor();
        ASSERT_GE(descriptor, 0);
        EXPECT_EQ(::write(descriptor, "abcdef", 6), 6);
        char back[6] = {};
        EXPECT_EQ(::pread(descriptor, back, sizeof back, 0), 6);
        EXPECT_EQ(std::string(back, sizeof back), "abcdef");
        EXPECT_EQ(::close(descriptor), 0);
        temporary.publish(false, "cannot publish");
    }
    std::ifstream written(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "abcdef");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vexlar::common::file_safety
