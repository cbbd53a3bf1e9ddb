#pragma once
// Displays built from the text of a plug-in's configuration element, and cubes of a few float values.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/userplugin/display.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/refusal.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexlar::userplugin::test {

using storage_type = expression_interface<float, float>::storage_type;

// The display `Display` builds from the first child of the configuration element `text` names `element`.
template <template <class, class, class> class Display>
struct built_display {
    built_display(std::string const& text, char const* element) {
        EXPECT_TRUE(document.load_string(text.c_str()));
        auto const configuration = document.child("configuration");
        display =
            std::make_unique<Display<float, float, uint8_t>>(configuration, configuration.child(element), storage);
    }
    pugi::xml_document document;
    storage_type storage;
    std::unique_ptr<Display<float, float, uint8_t>> display;
};

// rows × (values / rows / channels) × channels float values in memory of `kind`.
inline data::Cube cube_of(std::vector<float> const& values, uint64_t rows, uint64_t channels = 1,
                          int32_t kind = hspex_test::host_memory) {
    return data::Cube(std::make_shared<std::vector<uint32_t>>(channels, 500),
                      hspex_test::array_of<float>(values, rows, channels, kind));
}

inline std::vector<uint8_t> bytes_of(std::shared_ptr<ExpressionData<uint8_t>> const& frame) {
    return hspex_test::values_of<uint8_t>(*frame->get_array());
}

// The library computes without CUDA in this process; only for fresh processes.
inline void without_device() { common::settings_file::instance("").force_property("force_gpu_mode", "false"); }

using hspex_test::expect_refused;

}  // namespace vexlar::userplugin::test
