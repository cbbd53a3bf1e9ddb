#include "vexlar/data/file_safety.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vexlar::data::file_safety {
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

}  // namespace
}  // namespace vexlar::data::file_safety
