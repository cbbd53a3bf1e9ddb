// The real Kestrelon module behind a processing context: references set through the context, then the cubes.
#include "hspex_test/processing_setup.hpp"

#include "vexlar/data/GenericData.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/mods/kestrelon/qmt730.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex_test/kestrelon_calibration.hpp"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
namespace kestrelon_gen = hspex_test::kestrelon;

// The module is registered first and init.xml is closed at the end of its statement, so both are
// in place when the cache loads the folder. The folder itself must already exist.
std::shared_ptr<factory::Calibration> k3_calibration(fs::path const& folder) {
    mods::kestrelon::register_module();
    std::ofstream(folder / "init.xml") << kestrelon_gen::init_xml(kestrelon_gen::k3(), "", mode_elements(every_mode));
    return factory::CalibrationCache::get_instance().get_Calibration(folder);
}

// Identity and calibration date come from the calibration, so that darks, whites and shots all
// belong to the camera the context was built for.
measurement_ptr k3_shot(factory::Calibration const& calibrated, cv::Mat const& frame) {
    auto shot = std::make_shared<data::Measurement>(
        "", "shot", 10.0, data::AssemblyData::currentAssemblyData(), calibrated.getProductData(),
        std::chrono::system_clock::now(), calibrated.getFactoryCalibrationDate(), calibrated.getUniqueId(), nullptr,
        nullptr, nullptr, nullptr, "", "", "", 0, 0, 1, 0, data::Measurement::capability_set{}, false,
        data::OperatingMode::Software, std::nullopt);
    // The item is named after the generator's spec_channel_id, so the name follows the calibration
    // rather than being fixed here.
    shot->addDataElement(kestrelon_gen::k3().spec_channel_id, {data::genericdata_from_mat(frame)});
    return shot;
}

// Returns nullptr if the cube is missing, its list is empty, or its elements are not sixteen bit.
// The test asserts on the pointer before it indexes the array.
std::shared_ptr<data::GenericData<std::uint16_t const> const> cube_array(data::Measurement const& measurement) {
    auto const found = measurement.getData().find("cube");
    if (found == measurement.getData().end() || found->second.empty()) return nullptr;
    auto const item = std::dynamic_pointer_cast<data::ProcDataGen const>(found->second.front());
    auto const cube = item ? item->get_const_cube() : nullptr;
    return cube ? std::dynamic_pointer_cast<data::GenericData<std::uint16_t const> const>(cube->data) : nullptr;
}

TEST(KestrelonEndToEnd, DarkAndWhiteSetThroughTheContextGiveDarkSubtractedAndReflectanceCubes) {
    auto const calibrated = k3_calibration(scratch("kestrelon_k3_references"));
    ASSERT_TRUE(calibrated);
    ASSERT_TRUE(calibrated->get_product());
    kestrelon_gen::calibration const c = kestrelon_gen::k3();
    ProcessingContext context(calibrated);
    // Both references must be set before the loop. The dark level of 100 and the white level of
    // 2100 give the span of 2000 that the reflectance formula divides by.
    ASSERT_TRUE(context.set_dark(k3_shot(*calibrated, kestrelon_gen::raw_frame(c, 100))));
    ASSERT_TRUE(context.set_white(k3_shot(*calibrated, kestrelon_gen::raw_frame(c, 2100))));
    // Channel j of grid point (u, v) reads 162 + 80v + 8u + j in F.
    struct mode_case {
        data::CaptureMode::CaptureMode mode;
        // A plain function pointer is enough because the lambdas below capture nothing; one with
        // captures would not convert to it.
        std::uint16_t (*element)(unsigned u, unsigned v, unsigned j);
    };
    // Subtracting the dark turns 162 into 62. For u = 1, v = 2, j = 3 that gives 62 + 160 + 8 + 3
    // = 233, and as reflectance 10000 * 233 / 2000 = 1165. The quotient is always five times the
    // subtracted value, so rounding never decides a result.
    for (auto const& [mode, element] : {
             mode_case{data::CaptureMode::Cube_DarkSubtract,
                       [](unsigned u, unsigned v, unsigned j) { return std::uint16_t(62 + 80 * v + 8 * u + j); }},
             mode_case{data::CaptureMode::Cube_Reflectance,
                       [](unsigned u, unsigned v, unsigned j) {
                           return static_cast<std::uint16_t>(std::lround(1e4 * (62 + 80 * v + 8 * u + j) / 2000));
                       }},
         }) {
        context.set_arguments(ProcessingArguments(mode));
        // The shot is built anew for each mode because apply changes it, while the context keeps
        // its references.
        auto const shot = k3_shot(*calibrated, kestrelon_gen::raw_frame_f(c));
        ASSERT_TRUE(context.apply(shot)) << int(mode);
        EXPECT_EQ(shot->get_Mode(), mode);
        auto const array = cube_array(*shot);
        ASSERT_NE(array, nullptr) << int(mode);
        // The steps of 1, 8 and 80 do not overlap: j adds at most 3 and 8u + j at most 19. Each of
        // the 36 elements therefore has a value of its own, and swapped axes or channels show up
        // as mismatches.
        for (unsigned u = 0; u < 3; ++u)
            for (unsigned v = 0; v < 3; ++v)
                for (unsigned j = 0; j < 4; ++j)
                    EXPECT_EQ(array->at(u, v, j), element(u, v, j)) << int(mode) << u << v << j;
    }
}

}  // namespace
}  // namespace vexlar::processing
