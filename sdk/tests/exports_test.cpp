/*
 * Runs nm on the built shared library and fails on a dynamic symbol it defines whose name does not
 * start with hspex_.
 */
#include "hspex.h"

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

// The shared library must show applications its C interface and nothing else.
TEST(Exports, OnlyTheCInterfaceIsExported) {
    std::string command = "nm -D --defined-only ";
    command += HSPEX_LIBRARY_PATH;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    char line[1024];
    int exported = 0;
    std::regex const symbol(R"(^[0-9a-f]+ ([A-Za-z]) (\S+))");
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::cmatch match;
        if (!std::regex_search(line, match, symbol)) continue;
        std::string const kind = match[1], name = match[2];
        if (kind == "A") continue;  // version nodes
        EXPECT_EQ(name.rfind("hspex_", 0), 0u) << "unexpected export: " << name;
        ++exported;
    }
    // popen succeeds even when the shell cannot run nm, and the loop then checks nothing;
    // requiring one symbol keeps such a run from passing.
    EXPECT_GT(exported, 0);
}
