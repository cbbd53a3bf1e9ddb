#pragma once
// Inputs and calls of the pan-sharpening tests: read-only arrays in the standard layout made from values, one
// call with named arguments, and results read back as numbers.
#include "hspex_test/arrays.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/MemoryFactory.h"
#include "vexlar/pansharpening/algorithm.hpp"
#include "vexlar/pansharpening/factory.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace hspex_test {

using vexlar::data::IGenericData;
using vexlar::pansharpening::IPanSharpeningAlgorithm;
using vexlar::pansharpening::PanSharpeningAlgorithmFactory;
using return_t = IPanSharpeningAlgorithm::return_t;

// generate() by the numbers the C interface passes.
inline std::shared_ptr<IPanSharpeningAlgorithm> algorithm(int kind, int interpolation = 0) {
    return PanSharpeningAlgorithmFactory::generate(
        static_cast<PanSharpeningAlgorithmFactory::Algorithm>(kind),
        static_cast<PanSharpeningAlgorithmFactory::InterpolationType>(interpolation));
}

// Keeps the arrays of a test alive; shapes are columns × rows × channels, values row by row.
class images {
public:
    template <class T>
    IGenericData const* image(std::vector<T> const& values, uint64_t columns, uint64_t rows = 1) {
        uint64_t const channels = values.size() / columns / rows;
        kept.push_back(array_of<T>(values, rows, channels)->freeze());
        return kept.back().get();
    }
    template <class T>
    IGenericData const* uniform(T value, uint64_t columns, uint64_t rows, uint64_t channels = 1) {
        return image<T>(std::vector<T>(columns * rows * channels, value), columns, rows);
    }
    // A read-only copy of a matrix of T, for images made by OpenCV.
    template <class T>
    IGenericData const* matrix(cv::Mat const& values) {
        return keep(vexlar::data::GenericData<T>::create(values, vexlar::data::MemoryFactory::host_args())->freeze());
    }
    // Any array, for the shapes and kinds the helpers above do not make.
    IGenericData const* keep(std::shared_ptr<IGenericData const> array) {
        kept.push_back(std::move(array));
        return kept.back().get();
    }
    vexlar::data::GenericData<float const> const* ratio(std::vector<float> const& values, uint64_t columns,
                                                        uint64_t rows = 1) {
        return dynamic_cast<vexlar::data::GenericData<float const> const*>(image<float>(values, columns, rows));
    }
    vexlar::data::GenericData<float const> const* uniform_ratio(float value, uint64_t columns, uint64_t rows) {
        return ratio(std::vector<float>(columns * rows, value), columns, rows);
    }

private:
    std::vector<std::shared_ptr<IGenericData const>> kept;
};

// One call of sharp_and_select; what a test leaves out takes these defaults.
struct call {
    std::vector<uint32_t> wavelengths;
    std::string selection = "all";
    IGenericData const* cube = nullptr;
    IGenericData const* pan = nullptr;
    vexlar::data::GenericData<float const> const* pan_ratio = nullptr;
    double pan_scale = 1.0;
    float multiplier = 1.0f;
    bool add_pan = false;
    double opacity = 0.0;
    vexlar::data::CaptureMode::CaptureMode mode = vexlar::data::CaptureMode::Cube_Raw;

    return_t on(IPanSharpeningAlgorithm const& algorithm) const {
        return algorithm.sharp_and_select(wavelengths, selection, cube, pan, pan_ratio, pan_scale, multiplier, add_pan,
                                          opacity, mode);
    }
};

// The elements of a uint8, uint16, uint32 or float array (writable or read-only) as doubles.
inline std::vector<double> numbers(IGenericData const* array) {
    auto const as = [&]<class T>(T) -> std::vector<double> {
        auto const elements = values_of<T>(*array);
        return {elements.begin(), elements.end()};
    };
    using namespace vexlar::data;
    if (array == nullptr) return {};
    if (dynamic_cast<GenericData<uint8_t const> const*>(array) || dynamic_cast<GenericData<uint8_t> const*>(array))
        return as(uint8_t{});
    if (dynamic_cast<GenericData<uint16_t const> const*>(array) || dynamic_cast<GenericData<uint16_t> const*>(array))
        return as(uint16_t{});
    if (dynamic_cast<GenericData<uint32_t const> const*>(array) || dynamic_cast<GenericData<uint32_t> const*>(array))
        return as(uint32_t{});
    if (dynamic_cast<GenericData<float const> const*>(array) || dynamic_cast<GenericData<float> const*>(array))
        return as(float{});
    return {};
}

// The same value `count` times, for uniform expectations.
inline std::vector<double> repeated(std::vector<double> const& pixel, std::size_t count) {
    std::vector<double> all;
    for (std::size_t i = 0; i < count; ++i) all.insert(all.end(), pixel.begin(), pixel.end());
    return all;
}

// The record of a call with nothing to do: no arrays, no owners, no names, factors 1.0.
inline void expect_empty(return_t const& result) {
    EXPECT_EQ(result.cube, nullptr);
    EXPECT_EQ(result.pan, nullptr);
    EXPECT_EQ(result.cube_owner, nullptr);
    EXPECT_EQ(result.pan_owner, nullptr);
    EXPECT_EQ(result.cube_scale, 1.0);
    EXPECT_EQ(result.pan_shrink, 1.0);
    EXPECT_TRUE(result.channel_names.empty());
}

// A call built from the test's images, and the filled result it must give; what is left empty is not looked at.
struct value_case {
    std::string name;
    std::function<call(images&)> request;
    std::vector<double> values;
    std::vector<std::string> names;
    std::vector<double> pan = {};           // the returned pan
    std::optional<double> cube_scale = {};  // with pan_shrink
    double pan_shrink = 0;
};

inline std::string name_of(::testing::TestParamInfo<value_case> const& info) { return info.param.name; }
// Cases print as their names (not as their bytes).
inline void PrintTo(value_case const& printed, std::ostream* out) { *out << printed.name; }

// A new cube of the expected values and names, owned by the result as its returned pan is.
inline void expect_filled(return_t const& result, value_case const& expected) {
    ASSERT_NE(result.cube, nullptr);
    EXPECT_EQ(result.cube, result.cube_owner.get());
    EXPECT_EQ(result.pan, result.pan_owner.get());
    EXPECT_EQ(numbers(result.cube), expected.values);
    EXPECT_EQ(result.cube->getChannels() * result.cube->getColumns() * result.cube->getRows(), expected.values.size());
    EXPECT_EQ(result.channel_names, expected.names);
    if (!expected.pan.empty()) {
        EXPECT_EQ(numbers(result.pan), expected.pan);
    }
    if (expected.cube_scale) {
        EXPECT_EQ(result.cube_scale, *expected.cube_scale);
        EXPECT_EQ(result.pan_shrink, expected.pan_shrink);
    }
}

}  // namespace hspex_test
