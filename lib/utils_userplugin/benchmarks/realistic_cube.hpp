#pragma once
// What the plug-in benchmarks share: the realistic cube (uint16 reflectance, 400 × 300 pixels × 41 bands from
// 500 to 900 nm in steps of 10, smooth spectra with noise) and the document around a plug-in's configuration.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/common/xml_validator.hpp"
#include "vexlar/data/Cube.h"

#include "hspex_test/arrays.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace hspex_bench {

constexpr std::size_t columns = 400, rows = 300, bands = 41, pixels = columns * rows;

// Reflectance spectra: a per-pixel smooth curve around 3000 … 7000 with noise of a few counts.
inline std::vector<uint16_t> spectra() {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 40.0f);
    std::vector<uint16_t> values(pixels * bands);
    for (std::size_t p = 0; p < pixels; ++p) {
        float const level = 3000.0f + 4000.0f * static_cast<float>(p % columns) / columns;
        float const tilt = static_cast<float>(p / columns) / rows;
        for (std::size_t b = 0; b < bands; ++b) {
            float const x = static_cast<float>(b) / (bands - 1);
            float const value = level * (0.7f + 0.3f * std::sin(3.0f * x + tilt)) + noise(random);
            values[p * bands + b] = static_cast<uint16_t>(std::clamp(value, 0.0f, 65535.0f));
        }
    }
    return values;
}

// A reflectance cube over a copy of `values`.
inline vexlar::data::Cube cube_of(std::vector<uint16_t> const& values) {
    auto wavelengths = std::make_shared<std::vector<uint32_t>>(bands);
    for (std::size_t b = 0; b < bands; ++b) (*wavelengths)[b] = static_cast<uint32_t>(500 + 10 * b);
    return vexlar::data::Cube(wavelengths, hspex_test::array_of<uint16_t>(values, rows, bands)->freeze(),
                              vexlar::data::CaptureMode::Cube_Reflectance);
}

// A plug-in document of one configuration whose inputs, evaluations and outputs are `body`.
inline std::string plugin_of(std::string const& body) {
    return "<userplugin xmlns=\"" + vexlar::common::library_namespace("/user/plugin/userplugin.xsd") +
           "\"><configuration name=\"b\" plugin_version=\"1.0\" required_engine_version=\"3.2.0\">" + body +
           "</configuration></userplugin>";
}

}  // namespace hspex_bench
