// The road of the example without the worker: the simulated camera and the Baltora module on the example's
// calibration give raw measurements, each processed into a raw cube and stored by the cube exporter in a
// session file that is processed again into the same cubes, which go out as TIFF and ENVI files.
#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/mods/baltora/baltora1.hpp"
#include "vexlar/mods/simcam/simcam.hpp"
#include "vexlar/export/cube_exporter.hpp"
#include "vexlar/export/envi_exporter.hpp"
#include "vexlar/processing/processing_context.hpp"
#include "vexlar/export/tiff_exporter.hpp"

#include "hspex_test/eventually.hpp"
#include "hspex_test/tool_runner.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace vexlar::acquisition {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_status = common::relayed_types::update_status;
using measurement_ptr = std::shared_ptr<data::Measurement>;

// Four parent_path steps climb from lib/worker/tests/cube_export_road_test.cpp over tests, worker
// and lib to the root of the sources. Moving this file to another depth needs another number of
// steps.
fs::path const example_calibration =
    fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "examples" / "simulated_camera";

// The cube's elements as a matrix of rows × columns with the channels interleaved.
cv::Mat cube_of(data::Measurement const& measurement) {
    // An empty matrix stands for each way a cube can be absent: no "cube" entry, an empty list, a
    // first element of another type, or one without a cube. The clone gives the caller its own
    // pixels, which later work on the measurement cannot change.
    auto const found = measurement.getData().find("cube");
    if (found == measurement.getData().end() || found->second.empty()) return {};
    auto const item = std::dynamic_pointer_cast<data::ProcDataGen const>(found->second.front());
    if (!item || !item->get_const_cube()) return {};
    return item->get_const_cube()->data->to_mat_const().clone();
}

// Size and type are compared first because cv::norm raises an error on matrices that differ in
// them. The infinity norm is the largest absolute difference, so zero means equality element by
// element, with no tolerance.
bool same(cv::Mat const& a, cv::Mat const& b) {
    return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The exporters of the test share these settings and differ in the folder alone, which is what
// keeps their files apart for the counts at the end.
std::shared_ptr<processing::GeneralExportSettings const> export_into(fs::path const& dir) {
    return std::make_shared<processing::GeneralExportSettings const>(
        dir, "all", 1, 0.0, processing::GeneralExportSettings::InterpolationType::Cubic,
        processing::GeneralExportSettings::Algorithm::VexlarPanRatio, false, false, false, false, 1.0);
}

// Looks at the folder itself, not below it, and throws if the folder does not exist. The extension
// includes its dot, and the order of the result is unspecified.
std::vector<fs::path> files_in(fs::path const& dir, std::string const& extension) {
    std::vector<fs::path> found;
    for (auto const& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == extension) found.push_back(entry.path());
    return found;
}

std::string tool_output(std::string const& tool, std::vector<std::string> const& arguments) {
    auto const run = hspex_test::run_tool(tool, arguments);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The caller goes on with an empty string when the tool did not run.
    EXPECT_TRUE(run && run->status == 0) << tool << (run ? run->errors : std::string(" did not run"));
    return run ? run->output : std::string();
}

// The 2 and the rate go into the session file's header, where the test reads them back.
// full_export decides whether the processed cube is stored along with the frame.
std::shared_ptr<processing::CubeExporter> cube_exporter(fs::path const& dir, bool full_export, double fps) {
    auto const general = export_into(dir);
    auto const settings = std::make_shared<processing::CubeExportSettings const>(
        false, false, true, data::SessionFileHeader{2, fps}, true, false, 20, 40, std::chrono::milliseconds(1000),
        full_export);
    return std::make_shared<processing::CubeExporter>(general, settings);
}

TEST(CubeExportRoad, RawCubesOfTheSimulatedCameraComeBackFromTheSessionFile) {
    HSPEX_SKIP_WITHOUT_TOOLS("gdalinfo", "tiffinfo");
    mods::baltora::register_module();
    mods::simcam::register_module();
    auto const calibration = factory::CalibrationCache::get_instance().get_Calibration(example_calibration);
    ASSERT_TRUE(calibration);
    AcquisitionContext camera(calibration);
    ASSERT_TRUE(hspex_test::eventually([&] { return camera.get_isReady() && camera.get_hardware_state() == 2; }));
    // Named before the camera runs by itself: no measurement of the default session waits in the queue.
    camera.set_session_info({"example", 1, 0});
    // get() waits for the answer to each change, so the mode is settled before the rate is set and
    // both before the camera runs.
    ASSERT_EQ(camera.set_operation_mode(data::OperatingMode::Internal).get(), update_status::done);
    ASSERT_EQ(camera.set_fps(20).get(), update_status::done);
    processing::ProcessingContext live(calibration);
    live.set_arguments(processing::ProcessingArguments(data::CaptureMode::Cube_Raw));

    // The process id keeps simultaneous runs apart. Removing the folder first matters because
    // leftovers of an earlier process with the same id would spoil the file counts.
    auto const root = fs::temp_directory_path() / ("hspex_cube_road_" + std::to_string(::getpid()));
    fs::remove_all(root);
    std::vector<cv::Mat> live_cubes;
    std::optional<double> fps;
    {
        // The exporters live in this inner block, so they are destroyed before their session files
        // are opened for reading below.
        auto const trimmed = cube_exporter(root / "trimmed", false, 20);
        auto const full = cube_exporter(root / "full", true, 20);
        processing::TiffExporter const tiff(
            export_into(root / "tiff"), std::make_shared<processing::TiffExportSettings const>(
                                            processing::TiffFormat::MultiPage, processing::CompressionAlgorithm::None));
        ASSERT_EQ(camera.continuous(true).get(), update_status::done);
        for (int taken = 0; taken < 20; ++taken) {
            auto next = camera.get_next_measurement(10s);
            ASSERT_TRUE(next.has_value());
            ASSERT_TRUE(live.apply(*next));
            // Processing has already put the cube into the measurement here, and the copy is taken
            // before any exporter sees it.
            live_cubes.push_back(cube_of(**next));
            ASSERT_FALSE(live_cubes.back().empty());
            fps = (*next)->getFPS();
            EXPECT_TRUE(trimmed->apply(*next));
            EXPECT_TRUE(full->apply(*next));
            // One measurement goes out as TIFF, hence the single page file expected below.
            if (taken == 0) {
                EXPECT_TRUE(tiff.apply(*next));
            }
        }
        ASSERT_EQ(camera.continuous(false).get(), update_status::done);
    }
    EXPECT_EQ(live_cubes.front().rows, 64);
    EXPECT_EQ(live_cubes.front().cols, 64);
    EXPECT_EQ(live_cubes.front().channels(), 16);
    EXPECT_EQ(live_cubes.front().depth(), CV_16U);

    // The file name follows the session info given to the camera: "example" and 1 make
    // example_001.
    auto const stored =
        std::make_shared<data::SessionFile>(root / "trimmed" / "example_001.vx3s", data::SessionFile::IOmode::Read,
                                            data::SessionFile::session_file_settings_t{});
    ASSERT_EQ(stored->frames(data::SessionFile::ReadType::FramesWithoutGaps), 20u);
    ASSERT_NE(stored->get_header(), nullptr);
    EXPECT_EQ(stored->get_header()->operation_mode, 2);
    EXPECT_EQ(stored->get_header()->fps, fps);
    EXPECT_TRUE(stored->has_calib_saved());
    // This context is built from the session file instead of the calibration, so equal cubes also
    // show that the file carries what processing needs.
    processing::ProcessingContext again(stored);
    processing::EnviExporter const envi(export_into(root / "envi"),
                                        std::make_shared<processing::EnviExportSettings const>());
    again.set_arguments(processing::ProcessingArguments(data::CaptureMode::Cube_Raw));
    for (std::size_t i = 0; i < 20; ++i) {
        auto const frame =
            stored->read(i, data::SessionFile::ReadType::FramesWithoutGaps, data::SessionFile::RefType::DontCare);
        ASSERT_TRUE(frame);
        // The trimmed file must give frames without a cube, although the exporter was handed
        // measurements that had one. Otherwise the comparison below could pass on a stored cube
        // instead of a recomputed one.
        EXPECT_FALSE(frame->has_cube()) << i;
        ASSERT_TRUE(again.apply(frame)) << i;
        // Frame i is compared with the i-th cube taken live, so a lost or reordered frame fails
        // here too.
        EXPECT_TRUE(same(cube_of(*frame), live_cubes[i])) << i;
        EXPECT_TRUE(envi.apply(frame)) << i;
    }
    auto const pages = files_in(root / "tiff", ".tiff");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(tool_output("tiffinfo", {pages.front().string()}).find("Image Width: 64 Image Length: 64"),
              std::string::npos);
    auto const headers = files_in(root / "envi", ".hdr");
    ASSERT_EQ(headers.size(), 20u);
    // A copy, because replace_extension changes the path in place: x.hdr becomes x, the data file
    // that gdalinfo is given.
    for (auto header : headers) {
        std::string const info = tool_output("gdalinfo", {header.replace_extension().string()});
        EXPECT_NE(info.find("Size is 64, 64"), std::string::npos) << header;
        EXPECT_NE(info.find("Band 16 Block=64x1 Type=UInt16"), std::string::npos) << header;
        // Band 16 present and band 17 absent together fix the count at 16 channels.
        EXPECT_EQ(info.find("Band 17 "), std::string::npos) << header;
    }
    data::SessionFile const kept(root / "full" / "example_001.vx3s", data::SessionFile::IOmode::Read,
                                 data::SessionFile::session_file_settings_t{});
    // No processing runs on this frame: its cube has to come straight from the fully exported
    // file.
    auto const first =
        kept.read(0, data::SessionFile::ReadType::FramesWithoutGaps, data::SessionFile::RefType::DontCare);
    ASSERT_TRUE(first);
    EXPECT_TRUE(same(cube_of(*first), live_cubes.front()));
    // A failed ASSERT returns before this line and leaves the folder behind.
    fs::remove_all(root);
}

}  // namespace
}  // namespace vexlar::acquisition
