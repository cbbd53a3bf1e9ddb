// The road of the viewer without the worker: the simulated camera and the Baltora module on the sample
// calibration give raw measurements, processed into raw cubes on which a plug-in with every calculation element
// but the classifier renders all its outputs.
#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/mods/baltora/baltora1.hpp"
#include "vexlar/mods/simcam/simcam.hpp"
#include "vexlar/processing/processing_context.hpp"
#include "vexlar/userplugin/computation_target.hpp"
#include "vexlar/userplugin/userplugin.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/baltora_calibration.hpp"
#include "hspex_test/eventually.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/plugin_outputs.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_status = common::relayed_types::update_status;
using hspex_test::every_node_document;
using hspex_test::kept;
using hspex_test::kept_output;
using plugin = userplugin::Userplugin<unsigned char>;

// A cube of 16-bit elements as a file: columns, rows, channels, the wavelengths, then the elements.
void save(data::Cube const& cube, fs::path const& file) {
    std::ofstream out(file, std::ios::binary);
    auto const* const size = cube.data->size();
    out.write(reinterpret_cast<char const*>(size), 3 * sizeof(uint64_t));
    out.write(reinterpret_cast<char const*>(cube.wavelengths->data()),
              static_cast<std::streamsize>(size[2] * sizeof(uint32_t)));
    out.write(static_cast<char const*>(cube.data->get_const_anonymous()),
              static_cast<std::streamsize>(cube.data->totalBytes()));
}

data::Cube load(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    uint64_t size[3] = {};
    in.read(reinterpret_cast<char*>(size), sizeof size);
    auto wavelengths = std::make_shared<std::vector<uint32_t>>(size[2]);
    in.read(reinterpret_cast<char*>(wavelengths->data()), static_cast<std::streamsize>(size[2] * sizeof(uint32_t)));
    std::vector<uint16_t> values(size[0] * size[1] * size[2]);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(uint16_t)));
    return data::Cube(wavelengths, hspex_test::array_of(values, size[1], size[2])->freeze());
}

// The first `columns` × `rows` pixels of `cube`: another format with the same wavelengths.
data::Cube corner_of(data::Cube const& cube, uint64_t columns, uint64_t rows) {
    auto const* const size = cube.data->size();
    auto const* const all = static_cast<uint16_t const*>(cube.data->get_const_anonymous());
    std::vector<uint16_t> values;
    for (uint64_t y = 0; y < rows; ++y)
        for (uint64_t x = 0; x < columns; ++x)
            for (uint64_t c = 0; c < size[2]; ++c) values.push_back(all[(y * size[0] + x) * size[2] + c]);
    return data::Cube(cube.wavelengths, hspex_test::array_of(values, rows, size[2])->freeze());
}

// Raw cubes of the simulated camera on the sample calibration, written for the test.
std::vector<data::Cube> camera_cubes(fs::path const& folder, int count) {
    mods::baltora::register_module();
    mods::simcam::register_module();
    fs::create_directories(folder / "calibration");
    std::ofstream(folder / "calibration" / "init.xml", std::ios::binary)
        << hspex_test::baltora::simulated_camera_init_xml(256);
    auto const calibration = factory::CalibrationCache::get_instance().get_Calibration(folder / "calibration");
    EXPECT_TRUE(calibration);
    if (!calibration) return {};
    AcquisitionContext camera(calibration);
    EXPECT_TRUE(hspex_test::eventually([&] { return camera.get_isReady() && camera.get_hardware_state() == 2; }));
    EXPECT_EQ(camera.set_operation_mode(data::OperatingMode::Internal).get(), update_status::done);
    processing::ProcessingContext processing(calibration);
    processing.set_arguments(processing::ProcessingArguments(data::CaptureMode::Cube_Raw));
    std::vector<data::Cube> cubes;
    EXPECT_EQ(camera.continuous(true).get(), update_status::done);
    for (int taken = 0; taken < count; ++taken) {
        auto next = camera.get_next_measurement(10s);
        EXPECT_TRUE(next.has_value());
        if (!next) break;
        EXPECT_TRUE(processing.apply(*next));
        auto const found = (*next)->getData().find("cube");
        EXPECT_NE(found, (*next)->getData().end());
        if (found == (*next)->getData().end() || found->second.empty()) break;
        auto const item = std::dynamic_pointer_cast<data::ProcDataGen const>(found->second.front());
        cubes.push_back(*item->get_const_cube());
    }
    EXPECT_EQ(camera.continuous(false).get(), update_status::done);
    return cubes;
}

// 100 passes over the camera's cube give its first outputs again, as do the passes after a format change
// (a corner of the cube) and back.
std::vector<kept_output> expect_stable_outputs(data::Cube const& cube) {
    plugin const viewer(every_node_document());
    auto const first = kept(viewer.evaluate(&cube));
    EXPECT_EQ(first.size(), 20u);
    int differing = 0;
    for (int pass = 1; pass < 100; ++pass) differing += kept(viewer.evaluate(&cube)) != first;
    EXPECT_EQ(differing, 0);
    auto const corner = corner_of(cube, 16, 8);
    auto const changed = kept(viewer.evaluate(&corner));
    EXPECT_EQ(changed.size(), first.size());
    if (!changed.empty()) {
        EXPECT_EQ(changed.front().size, (std::vector<uint64_t>{16, 8, 1}));
    }
    EXPECT_EQ(kept(viewer.evaluate(&corner)), changed);
    EXPECT_EQ(kept(viewer.evaluate(&cube)), first);
    return first;
}

TEST(UserpluginRoad, RawCubesOfTheSimulatedCameraRenderTheSameOnBothPathsPassAfterPass) {
    fs::path const folder = hspex_test::handover_folder("HSPEX_USERPLUGIN_ROAD");
    fs::path const cube_file = folder / "cube.bin";
    // The camera runs in this process only; the fresh one takes its cube from the file.
    if (!fs::exists(cube_file)) {
        auto const cubes = camera_cubes(folder, 3);
        ASSERT_EQ(cubes.size(), 3u);
        for (auto const& cube : cubes) {
            EXPECT_EQ(std::vector<uint64_t>(cube.data->size(), cube.data->size() + 3),
                      (std::vector<uint64_t>{64, 64, 16}));
            ASSERT_TRUE(std::dynamic_pointer_cast<data::GenericData<uint16_t const> const>(cube.data));
        }
        save(cubes.back(), cube_file);
    }
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("force_gpu_mode", "false");
        ASSERT_FALSE(common::cudaUse(false));
        hspex_test::write_outputs(folder, "cpu", expect_stable_outputs(load(cube_file)));
    });
    ASSERT_TRUE(common::cudaUse(false));
    for (auto const& output : expect_stable_outputs(load(cube_file)))
        hspex_test::expect_agreement(output, hspex_test::read_output(folder, "cpu", output.id));
    fs::remove_all(folder);
}

// As the viewer runs them: each evaluation a task on a "Userplugin" pool of one thread, with the plug-ins on
// the CPU, where the RGB display's channels are tasks of the same pool.
TEST(UserpluginRoad, EvaluationsOfCameraCubesAsTasksOnAOneThreadPoolComplete) {
    HSPEX_IN_FRESH_PROCESS({
        auto& settings = common::settings_file::instance("");
        settings.force_property("viewer_thread_count", "1");
        settings.force_property("userplugins_computation_target_device", "cpu");
        fs::path const folder = fs::temp_directory_path() / ("hspex_userplugin_pool_" + std::to_string(::getpid()));
        auto const cubes = camera_cubes(folder, 4);
        ASSERT_EQ(cubes.size(), 4u);
        plugin const viewer(every_node_document());
        std::vector<std::future<std::size_t>> done;
        for (auto const& cube : cubes) {
            auto promise = std::make_shared<std::promise<std::size_t>>();
            done.push_back(promise->get_future());
            common::runSingleOnThreadPool(
                [&viewer, &cube, promise] {
                    try {
                        promise->set_value(viewer.evaluate(&cube).size());
                    } catch (...) {
                        promise->set_exception(std::current_exception());
                    }
                },
                userplugin::getUserpluginThreadPool(), false);
        }
        for (auto& each : done) {
            ASSERT_EQ(each.wait_for(1min), std::future_status::ready);
            EXPECT_EQ(each.get(), 20u);
        }
        fs::remove_all(folder);
    });
}

}  // namespace
}  // namespace vexlar::acquisition
