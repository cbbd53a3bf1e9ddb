// A plug-in with every calculation element but the classifier, named results shared by several outputs, all
// four displays and data outputs, evaluated pass after pass on cubes of every element type.
#include "vexlar/userplugin/userplugin.hpp"

#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/common/data_enums.hpp"
#include "vexlar/userplugin/computation_target.hpp"

#include "display_fixture.hpp"
#include "plugin_documents.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/plugin_outputs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

namespace fs = std::filesystem;
using hspex_test::every_node_document;
using hspex_test::kept;
using hspex_test::kept_output;

// The share of full scale of element (x, y, band): a spectrum that rises with the band, steeper to the right,
// brighter downwards, so that the correlations against 1, 2, 3, ... match some pixels and not others.
double share(uint64_t x, uint64_t y, uint64_t band, uint64_t columns) {
    double const slope = 0.1 + 1.9 * static_cast<double>(x) / static_cast<double>(columns);
    return 0.025 * (1.0 + slope * static_cast<double>(band)) * (1.0 + 0.05 * static_cast<double>(y));
}

enum class element { uint8, uint16_raw, uint16_reflectance, uint32, floats };
constexpr element every_element[] = {element::uint8, element::uint16_raw, element::uint16_reflectance, element::uint32,
                                     element::floats};

char const* name_of(element type) {
    switch (type) {
    case element::uint8: return "uint8";
    case element::uint16_raw: return "uint16_raw";
    case element::uint16_reflectance: return "uint16_reflectance";
    case element::uint32: return "uint32";
    case element::floats: return "float";
    }
    return "";
}

template <class T>
std::vector<T> scaled(std::vector<double> const& shares, double full) {
    std::vector<T> values;
    for (double const each : shares) values.push_back(static_cast<T>(std::lround(each * full)));
    return values;
}

// columns × rows pixels of `bands` bands from 500 nm in steps of 50, each element type at `gain` of its own
// full scale.
data::Cube cube_of(element type, uint64_t columns, uint64_t rows, uint64_t bands, int32_t kind, double gain = 1.0) {
    auto wavelengths = std::make_shared<std::vector<uint32_t>>();
    for (uint64_t k = 0; k < bands; ++k) wavelengths->push_back(500 + 50 * static_cast<uint32_t>(k));
    std::vector<double> shares;
    for (uint64_t y = 0; y < rows; ++y)
        for (uint64_t x = 0; x < columns; ++x)
            for (uint64_t k = 0; k < bands; ++k) shares.push_back(gain * share(x, y, k, columns));
    switch (type) {
    case element::uint8:
        return data::Cube(wavelengths, hspex_test::array_of(scaled<uint8_t>(shares, 255), rows, bands, kind)->freeze());
    case element::uint16_raw:
        return data::Cube(wavelengths,
                          hspex_test::array_of(scaled<uint16_t>(shares, 4095), rows, bands, kind)->freeze());
    case element::uint16_reflectance:
        return data::Cube(wavelengths,
                          hspex_test::array_of(scaled<uint16_t>(shares, 10000), rows, bands, kind)->freeze(),
                          data::CaptureMode::Cube_Reflectance);
    case element::uint32:
        return data::Cube(wavelengths,
                          hspex_test::array_of(scaled<uint32_t>(shares, 10000), rows, bands, kind)->freeze());
    case element::floats: {
        std::vector<float> values;
        for (double const each : shares) values.push_back(static_cast<float>(each * 10000));
        return data::Cube(wavelengths, hspex_test::array_of(values, rows, bands, kind)->freeze());
    }
    }
    return data::Cube(wavelengths, nullptr);
}

data::Cube usual_cube(element type, int32_t kind) { return cube_of(type, 8, 6, 16, kind); }
data::Cube other_cube(element type, int32_t kind) { return cube_of(type, 5, 3, 10, kind); }

// The outputs of every element type's first pass, after checking that 100 passes, and a format change and
// back, give them again.
std::map<element, std::vector<kept_output>> expect_stable_outputs(int32_t kind) {
    Userplugin<unsigned char> const plugin(every_node_document());
    std::map<element, std::vector<kept_output>> first_passes;
    for (element const type : every_element) {
        SCOPED_TRACE(name_of(type));
        auto const cube = usual_cube(type, kind);
        auto const first = kept(plugin.evaluate(&cube));
        EXPECT_EQ(first.size(), 20u);
        // The spectral angle matches some of the 48 pixels, not all.
        auto const count = std::ranges::find(first, std::string("count"), &kept_output::id);
        float matches = 0;
        if (count != first.end()) std::memcpy(&matches, count->bytes.data(), sizeof matches);
        EXPECT_GT(matches, 0);
        EXPECT_LT(matches, 48);
        int differing = 0;
        for (int pass = 1; pass < 100; ++pass) differing += kept(plugin.evaluate(&cube)) != first;
        EXPECT_EQ(differing, 0);
        auto const other = other_cube(type, kind);
        auto const changed = kept(plugin.evaluate(&other));
        EXPECT_EQ(changed.size(), first.size());
        if (!changed.empty()) {
            EXPECT_EQ(changed[0].size, (std::vector<uint64_t>{5, 3, 1}));
        }
        EXPECT_EQ(kept(plugin.evaluate(&cube)), first) << "back from the other format";
        first_passes[type] = first;
    }
    return first_passes;
}

TEST(whole_plugin, gives_the_same_outputs_pass_after_pass_on_both_paths_and_they_agree) {
    // The CPU path first, in a process of its own; its outputs reach this one through files.
    fs::path const folder = hspex_test::handover_folder("HSPEX_WHOLE_PLUGIN_OUTPUTS");
    HSPEX_IN_FRESH_PROCESS({
        test::without_device();
        ASSERT_FALSE(common::cudaUse(false));
        for (auto const& [type, outputs] : expect_stable_outputs(hspex_test::host_memory))
            hspex_test::write_outputs(folder, name_of(type), outputs);
    });
    ASSERT_TRUE(common::cudaUse(false));
    auto const gpu = expect_stable_outputs(hspex_test::optimised_memory);
    for (auto const& [type, list] : gpu) {
        SCOPED_TRACE(name_of(type));
        for (auto const& output : list)
            hspex_test::expect_agreement(output, hspex_test::read_output(folder, name_of(type), output.id));
    }
    fs::remove_all(folder);
}

// The cube, the band and constant outputs that every_node_document lacks.
std::string const leaf_outputs_document = test::plugin_document(R"(
    <input id="w" type="wavelength">600</input><input id="s" type="scalar">2.5</input>
    <output_data id="cube"><cube/></output_data><output_data id="band"><variable ref="w"/></output_data>
    <output_data id="scalar"><variable ref="s"/></output_data><output_data id="value"><value>3</value></output_data>
    <output_image id="gray"><gray colormap="gray" min="0" max="10000"><variable ref="w"/></gray></output_image>)");

// Outputs kept while later passes run keep the bytes of their own pass, and every pass gives what a new
// plug-in gives on its cube.
void expect_kept_outputs_to_stay(std::string const& document, int32_t kind) {
    for (element const type : every_element) {
        SCOPED_TRACE(name_of(type));
        auto const first_cube = usual_cube(type, kind);
        auto const second_cube = cube_of(type, 8, 6, 16, kind, 0.6);
        auto const anew = [&](data::Cube const& cube) {
            return kept(Userplugin<unsigned char>(document).evaluate(&cube));
        };
        auto const expected_first = anew(first_cube), expected_second = anew(second_cube);
        ASSERT_NE(expected_first, expected_second);
        Userplugin<unsigned char> const plugin(document);
        auto first = plugin.evaluate(&first_cube);
        auto const second = plugin.evaluate(&second_cube);
        EXPECT_EQ(kept(first), expected_first);
        EXPECT_EQ(kept(second), expected_second);
        first.clear();
        auto const third = plugin.evaluate(&first_cube);
        EXPECT_EQ(kept(second), expected_second);
        EXPECT_EQ(kept(third), expected_first);
    }
}

TEST(whole_plugin, outputs_kept_while_later_passes_run_keep_their_values_on_both_paths) {
    HSPEX_IN_FRESH_PROCESS({
        test::without_device();
        ASSERT_FALSE(common::cudaUse(false));
        expect_kept_outputs_to_stay(every_node_document(), hspex_test::host_memory);
        expect_kept_outputs_to_stay(leaf_outputs_document, hspex_test::host_memory);
    });
    ASSERT_TRUE(common::cudaUse(false));
    expect_kept_outputs_to_stay(every_node_document(), hspex_test::optimised_memory);
    expect_kept_outputs_to_stay(leaf_outputs_document, hspex_test::optimised_memory);
}

// As the viewer runs them: every evaluation a task on a "Userplugin" pool of one thread, on the CPU path, where
// the RGB display's channels are tasks of the same pool.
TEST(whole_plugin, evaluations_as_tasks_on_a_one_thread_pool_complete) {
    HSPEX_IN_FRESH_PROCESS({
        auto& settings = common::settings_file::instance("");
        settings.force_property("viewer_thread_count", "1");
        settings.force_property("userplugins_computation_target_device", "cpu");
        ASSERT_FALSE(userpluginsUseCUDA());
        Userplugin<unsigned char> const plugin(every_node_document());
        std::vector<data::Cube> cubes;
        for (element const type : every_element) {
            cubes.push_back(usual_cube(type, hspex_test::optimised_memory));
            cubes.push_back(other_cube(type, hspex_test::optimised_memory));
        }
        std::vector<std::future<std::size_t>> done;
        for (auto const& cube : cubes) {
            auto promise = std::make_shared<std::promise<std::size_t>>();
            done.push_back(promise->get_future());
            common::runSingleOnThreadPool(
                [&plugin, &cube, promise] {
                    try {
                        promise->set_value(plugin.evaluate(&cube).size());
                    } catch (...) {
                        promise->set_exception(std::current_exception());
                    }
                },
                getUserpluginThreadPool(), false);
        }
        for (auto& each : done) {
            ASSERT_EQ(each.wait_for(std::chrono::minutes(1)), std::future_status::ready);
            EXPECT_EQ(each.get(), 20u);
        }
    });
}

}  // namespace
}  // namespace vexlar::userplugin
