#pragma once
// The outputs of a user plug-in kept as plain bytes, handed from a test's fresh process to the test itself
// through files, and compared between the CPU path and the GPU path. Only for test programs that link the
// plug-in engine.
#include "vexlar/data/IGenericData.h"
#include "vexlar/userplugin/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hspex_test {

struct kept_output {
    std::string id;
    std::uint8_t kind = 0;  // 0 image, 1 data
    std::vector<std::uint64_t> size;
    std::vector<unsigned char> bytes;
    bool operator==(kept_output const&) const = default;
};

inline std::vector<kept_output> kept(vexlar::userplugin::return_t const& outputs) {
    std::vector<kept_output> copies;
    for (auto const& output : outputs) {
        auto const* const first = static_cast<unsigned char const*>(output.data->get_const_anonymous());
        copies.push_back({output.id,
                          output.kind,
                          std::vector<std::uint64_t>(output.data->size(), output.data->size() + 3),
                          {first, first + output.data->totalBytes()}});
    }
    return copies;
}

#ifdef HSPEX_USERPLUGIN_CORPUS
// The plug-in with every calculation element but the classifier, named results shared by several outputs, all
// four displays and data outputs, from the engine's fuzz corpus (whose folder the test program is given).
inline std::string every_node_document() {
    std::ifstream stream(std::filesystem::path(HSPEX_USERPLUGIN_CORPUS) / "every_node.xml");
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}
#endif

// The folder through which a fresh process hands files back: named by the first process that asks and found
// by the processes it starts in their environment under `variable`.
inline std::filesystem::path handover_folder(char const* variable) {
    if (std::getenv(variable) == nullptr) {
        auto const folder =
            std::filesystem::temp_directory_path() / (std::string(variable) + "_" + std::to_string(::getpid()));
        ::setenv(variable, folder.c_str(), 1);
    }
    return std::getenv(variable);
}

inline void write_outputs(std::filesystem::path const& folder, std::string const& prefix,
                          std::vector<kept_output> const& outputs) {
    std::filesystem::create_directories(folder);
    for (auto const& output : outputs)
        std::ofstream(folder / (prefix + "_" + output.id), std::ios::binary)
            .write(reinterpret_cast<char const*>(output.bytes.data()),
                   static_cast<std::streamsize>(output.bytes.size()));
}

inline std::vector<unsigned char> read_output(std::filesystem::path const& folder, std::string const& prefix,
                                              std::string const& id) {
    std::ifstream stream(folder / (prefix + "_" + id), std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The CPU path and the GPU path agree where the engine lets them differ only by rounding: data within 1e-3
// relative (NaN with NaN), images within one step.
inline void expect_agreement(kept_output const& gpu, std::vector<unsigned char> const& cpu) {
    SCOPED_TRACE(gpu.id);
    ASSERT_EQ(cpu.size(), gpu.bytes.size());
    if (gpu.kind == 0) {
        int differing = 0;
        for (std::size_t i = 0; i < cpu.size(); ++i) differing += std::abs(int{cpu[i]} - int{gpu.bytes[i]}) > 1;
        EXPECT_EQ(differing, 0);
        return;
    }
    std::vector<float> a(cpu.size() / sizeof(float)), b(a.size());
    std::memcpy(a.data(), cpu.data(), cpu.size());
    std::memcpy(b.data(), gpu.bytes.data(), cpu.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) || std::isnan(b[i])) {
            EXPECT_TRUE(std::isnan(a[i]) && std::isnan(b[i])) << "element " << i;
            continue;
        }
        EXPECT_NEAR(a[i], b[i], 1e-3 * std::max(1.0f, std::abs(b[i]))) << "element " << i;
    }
}

}  // namespace hspex_test
