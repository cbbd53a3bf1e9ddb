// The real Baltora module behind a processing context, on a calibration directory written by the synthetic
// calibration generator.
#include "hspex_test/processing_setup.hpp"

#include "vexlar/data/GenericData.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/mods/baltora/baltora1.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex_test/baltora_calibration.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
namespace baltora_gen = hspex_test::baltora;

// B4 in a directory of its own, offering every mode.
std::shared_ptr<factory::Calibration> b4_calibration(fs::path const& folder) {
    // Registration comes before the calibration is requested, so that the module is known by then.
    // It runs once per test, so repeated calls in one process have to be harmless.
    mods::baltora::register_module();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the cache is asked for the folder. The folder must exist already, as a stream creates
    // no directories.
    std::ofstream(folder / "init.xml") << baltora_gen::init_xml(baltora_gen::b4(), "", mode_elements(every_mode));
    return factory::CalibrationCache::get_instance().get_Calibration(folder);
}

// A shot of the calibration's camera holding `frame` (B4's raw frame when empty).
measurement_ptr b4_shot(factory::Calibration const& calibrated, cv::Mat const& frame = {}) {
    auto const product = calibrated.getProductData();
    auto shot = std::make_shared<data::Measurement>(
        "", "shot", 10.0, data::AssemblyData::currentAssemblyData(), product, std::chrono::system_clock::now(),
        calibrated.getFactoryCalibrationDate(), calibrated.getUniqueId(), nullptr, nullptr, nullptr, nullptr, "", "",
        "", 0, 0, 1, 0, data::Measurement::capability_set{}, false, data::OperatingMode::Software, std::nullopt);
    // The frame goes in under "raw". An empty matrix, the default, selects the generated frame, so
    // an empty frame cannot be passed on purpose.
    shot->addDataElement("raw", {data::genericdata_from_mat(frame.empty() ? baltora_gen::b4_raw_frame() : frame)});
    return shot;
}

TEST(BaltoraEndToEnd, ARawMeasurementBecomesARawCube) {
    // Each test names its own folder, because the calibration cache is shared across the process
    // and is looked up by folder.
    auto const calibrated = b4_calibration(scratch("baltora_b4"));
    ASSERT_TRUE(calibrated);
    ASSERT_TRUE(calibrated->get_product());
    ProcessingContext context(calibrated);
    // The mode has to be set before apply, which then works on the shot itself: cube, mode and
    // info layer are all read back from it. No dark or white is set, since a raw cube needs
    // neither.
    context.set_arguments(ProcessingArguments(data::CaptureMode::Cube_Raw));
    auto const shot = b4_shot(*calibrated);
    ASSERT_TRUE(context.apply(shot));
    ASSERT_TRUE(shot->has_cube());
    EXPECT_EQ(shot->get_Mode(), data::CaptureMode::Cube_Raw);
    auto const info = data::mat_from_measurement(shot.get(), "cube_info_layer");
    ASSERT_TRUE(info);
    // cv::Size takes the width first, so the layer is 8 columns wide and 6 rows high.
    EXPECT_EQ(info->size(), cv::Size(8, 6));
}

// The first element of the measurement's cube.
std::uint16_t first_element(data::Measurement const& measurement) {
    auto const found = measurement.getData().find("cube");
    if (found == measurement.getData().end() || found->second.empty()) return 0;
    auto const item = std::dynamic_pointer_cast<data::ProcDataGen const>(found->second.front());
    auto const cube = item ? item->get_const_cube() : nullptr;
    auto const array =
        cube ? std::dynamic_pointer_cast<data::GenericData<std::uint16_t const> const>(cube->data) : nullptr;
    return array ? array->at(0, 0, 0) : 0;
}

TEST(BaltoraEndToEnd, DarkAndWhiteReferencesGiveDarkSubtractedAndReflectanceCubes) {
    auto const calibrated = b4_calibration(scratch("baltora_b4_references"));
    ASSERT_TRUE(calibrated);
    ProcessingContext context(calibrated);
    // Both references are uniform, 14 rows by 18 columns. They stay in the context, so setting
    // them once serves both modes below.
    ASSERT_TRUE(context.set_dark(b4_shot(*calibrated, cv::Mat(14, 18, CV_16UC1, cv::Scalar(100)))));
    ASSERT_TRUE(context.set_white(b4_shot(*calibrated, cv::Mat(14, 18, CV_16UC1, cv::Scalar(2100)))));
    struct mode_case {
        data::CaptureMode::CaptureMode mode;
        std::uint16_t first;
    };
    // The raw frame contributes 1000 to the first element, so subtracting the dark leaves 1000 -
    // 100 = 900. Reflectance divides by white minus dark and scales to 10000: 900 / (2100 - 100) *
    // 10000 = 4500.
    for (auto const& [mode, first] :
         {mode_case{data::CaptureMode::Cube_DarkSubtract, 900}, mode_case{data::CaptureMode::Cube_Reflectance, 4500}}) {
        context.set_arguments(ProcessingArguments(mode));
        // A new shot for each mode, since apply stores cube and mode in the measurement it is
        // given.
        auto const shot = b4_shot(*calibrated);
        ASSERT_TRUE(context.apply(shot)) << int(mode);
        ASSERT_TRUE(shot->has_cube()) << int(mode);
        EXPECT_EQ(shot->get_Mode(), mode);
        EXPECT_EQ(first_element(*shot), first) << int(mode);
    }
}

}  // namespace
}  // namespace vexlar::processing
