/*
 * Gives the export tests the contents of a file as bytes or as tiffdump, GDAL and exiftool report
 * them. tool_output runs the program, and the other helpers cut its text into directories, tag
 * values or a map of names. A program that is missing or fails counts as a test failure here, so a
 * test that can do without it has to check for it beforehand.
 */
#pragma once
// Export files read back: whole, or through tiffdump as the independent reader sees them.
#include "hspex_test/tool_runner.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::processing::test {

inline std::string file_bytes(std::filesystem::path const& path) {
    // Binary mode keeps line ends as they are on every platform. A file that cannot be opened
    // gives an empty string, not a failure.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string tool_output(std::string const& tool, std::vector<std::string> const& arguments) {
    auto const run = hspex_test::run_tool(tool, arguments);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(run && run->status == 0) << tool << ": " << (run ? run->errors : "missing");
    return run ? run->output : std::string();
}

// tiffdump's lines of each directory of the main chain.
inline std::vector<std::string> directories(std::filesystem::path const& path) {
    std::vector<std::string> found;
    std::istringstream lines(tool_output("tiffdump", {path.string()}));
    for (std::string line; std::getline(lines, line);) {
        // The "Directory" line only starts a new entry and is not kept itself; lines before the
        // first one are dropped.
        if (line.starts_with("Directory "))
            found.emplace_back();
        else if (!found.empty())
            found.back() += line + "\n";
    }
    return found;
}

// The value of a tiffdump line such as "PageNumber (297) SHORT (3) 2<0 3>": "2<0 3>"; nothing without the tag.
inline std::optional<std::string> tag(std::string const& directory, std::string const& name_and_number) {
    std::istringstream lines(directory);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(name_and_number + " ")) continue;
        // The first ") " ends the tag's number and the second the type's, so the value starts two
        // characters after the second. In the example above, that skips "(297) " and "SHORT (3) ".
        auto const type_end = line.find(") ", line.find(") ") + 2);
        return line.substr(type_end + 2);
    }
    return std::nullopt;
}

// The raw bytes of page `index`, through GDAL.
inline std::string gdal_page(std::filesystem::path const& path, int index) {
    // The raw file is put beside the export, and GDAL adds a header to it, so a listing of that
    // folder taken afterwards contains both. GTIFF_DIR counts pages from 1, hence index + 1.
    std::filesystem::path const raw = path.parent_path() / ("page_" + std::to_string(index) + ".raw");
    tool_output("gdal_translate",
                {"-q", "-of", "ENVI", "GTIFF_DIR:" + std::to_string(index + 1) + ":" + path.string(), raw.string()});
    return file_bytes(raw);
}

// exiftool's tags by name (the first of each name) and its warnings.
struct exif_view {
    std::map<std::string, std::string> tags;
    std::string warnings;

    std::string operator[](std::string const& name) const {
        auto const found = tags.find(name);
        // An absent tag gives a visible text, so a failed comparison shows that the tag was
        // missing and not empty.
        return found == tags.end() ? "<absent>" : found->second;
    }
    bool has(std::string const& name) const { return tags.contains(name); }
};

inline exif_view exiftool(std::filesystem::path const& path) {
    exif_view view;
    // With these options each line looks like "[IFD0]  Make   : value": -G1 puts the group in
    // brackets, -s prints tag names instead of descriptions, and -a keeps repeated tags.
    std::istringstream lines(tool_output("exiftool", {"-s", "-a", "-G1", path.string()}));
    for (std::string line; std::getline(lines, line);) {
        auto const group_end = line.find(']');
        auto const colon = line.find(" : ");
        if (group_end == std::string::npos || colon == std::string::npos) continue;
        std::string name = line.substr(group_end + 1, colon - group_end - 1);
        // The name is padded with spaces to line up the colons, so both ends are trimmed before it
        // becomes a key.
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        std::string const value = line.substr(colon + 3);
        if (name == "Warning") view.warnings += value + "\n";
        // emplace does not overwrite, which is why the first of several equal names wins; warnings
        // are gathered separately so that none is lost.
        view.tags.emplace(name, value);
    }
    return view;
}

}  // namespace vexlar::processing::test
