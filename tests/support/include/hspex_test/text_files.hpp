#pragma once
// Reading back the text files a component wrote into a folder (traces, logs).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace hspex_test {

// The regular files directly in `folder`, in the order the directory lists them.
inline std::vector<std::filesystem::path> regular_files_in(std::filesystem::path const& folder) {
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
}

// Every line of those files, file after file.
inline std::vector<std::string> lines_of_files_in(std::filesystem::path const& folder) {
    std::vector<std::string> lines;
    for (auto const& file : regular_files_in(folder)) {
        std::ifstream stream(file);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
    }
    return lines;
}

}  // namespace hspex_test
