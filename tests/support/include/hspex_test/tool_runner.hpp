#pragma once
// Independent readers of the files the library writes (tiffdump, exiftool, gdalinfo, ...), run as programs.
// The library itself never runs them; tests whose reader is missing skip, naming the package to install.
#include <optional>
#include <string>
#include <vector>

namespace hspex_test {

struct tool_run {
    int status = -1;  // the exit status; -1 when the program ended by a signal
    std::string output;
    std::string errors;
};

// Runs the program `tool` found on PATH (or at `tool`, when it names a path) with `arguments` (no shell), collecting
// its standard output and error; nothing when it is not found.
std::optional<tool_run> run_tool(std::string const& tool, std::vector<std::string> const& arguments);

// Empty when every tool is on PATH, else "<tool> not found: install <package> (scripts/install-deps.sh does)"
// for the first that is not.
std::string missing_tools(std::vector<std::string> const& tools);

}  // namespace hspex_test

// Skips the calling test unless every named reader is installed.
#define HSPEX_SKIP_WITHOUT_TOOLS(...) \
    if (auto const missing = ::hspex_test::missing_tools({__VA_ARGS__}); !missing.empty()) GTEST_SKIP() << missing
