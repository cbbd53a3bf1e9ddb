// The library puts the Kestrelon module together with the rest: a generated calibration opens with it, and the
// processing context makes its raw cubes.
#include "modules.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/mods/kestrelon/qmt730.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/kestrelon_calibration.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

using namespace vexlar;
namespace fs = std::filesystem;
namespace kestrelon_gen = hspex_test::kestrelon;

namespace {

// K3 in a folder of this process, offering the raw cube in the Software mode.
fs::path k3_folder(std::string const& name) {
    // The process id keeps test processes running at the same time from removing each other's
    // folder, and `name` separates the cases inside one process. The cases end by removing
    // parent_path(), which takes away everything this process wrote.
    fs::path const folder = fs::temp_directory_path() / ("hspex_sdk_kestrelon_" + std::to_string(::getpid())) / name;
    // A case stopped by a failed ASSERT leaves its folder behind and process ids are reused, so
    // the folder is emptied before it is filled.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The stream is a temporary: the file is written out and closed at the end of this statement,
    // before a calibration is read from it.
    std::ofstream(folder / "init.xml", std::ios::binary)
        << kestrelon_gen::init_xml(kestrelon_gen::k3(), "",
                                   "<mode name=\"Internal\"><capability>PROCESSING_SET_DARK</capability></mode>"
                                   "<mode name=\"Software\"><capability>PROCESSING_CUBE_RAW</capability></mode>");
    return folder;
}

// The capture has to exist before the modules register, or the announcement counted at the end
// would be missed. A fresh process keeps registrations by other cases out of that count. The cast
// shows that the product made from init.xml has the module's own type.
TEST(KestrelonProduct, AGeneratedCalibrationDirectoryOpensWithTheModule) {
    HSPEX_IN_FRESH_PROCESS({
        set_global_loglevel(common::level::debug);
        hspex_test::scoped_capture capture;
        sdk::register_built_in_modules();
        fs::path const folder = k3_folder("opens");
        auto const calibration = factory::CalibrationCache::get_instance().get_Calibration(folder);
        ASSERT_TRUE(calibration);
        auto const product = calibration->get_product();
        EXPECT_NE(dynamic_cast<mods::kestrelon::QMT730*>(product.get()), nullptr);
        EXPECT_EQ(product->get_ProductData()->serial_number, "S-1");
        auto const texts = capture.texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "announce MODS_PRODUCT_KESTRELON (QMT730)"), 1);
        fs::remove_all(folder.parent_path());
    });
}

TEST(KestrelonProduct, TheProcessingContextMakesTheRawCube) {
    mods::kestrelon::register_module();
    fs::path const folder = k3_folder("raw");
    auto const calibration = factory::CalibrationCache::get_instance().get_Calibration(folder);
    ASSERT_TRUE(calibration);
    processing::ProcessingContext context(calibration);
    context.set_arguments(processing::ProcessingArguments(data::CaptureMode::Cube_Raw));
    kestrelon_gen::calibration const c = kestrelon_gen::k3();
    auto const shot = std::make_shared<data::Measurement>(
        "", "shot", 10.0, data::AssemblyData::currentAssemblyData(), calibration->getProductData(),
        std::chrono::system_clock::now(), calibration->getFactoryCalibrationDate(), calibration->getUniqueId(), nullptr,
        nullptr, nullptr, nullptr, "", "", "", 0, 0, 1, 0, data::Measurement::capability_set{}, false,
        data::OperatingMode::Software, std::nullopt);
    // `c` comes from the same k3() that k3_folder wrote to init.xml, so the frame is filed under a
    // channel id the opened calibration describes.
    shot->addDataElement(c.spec_channel_id, {data::genericdata_from_mat(kestrelon_gen::raw_frame_f(c))});
    ASSERT_TRUE(context.apply(shot));
    ASSERT_TRUE(shot->has_cube());
    EXPECT_EQ(shot->get_Mode(), data::CaptureMode::Cube_Raw);
    auto const item = std::dynamic_pointer_cast<data::ProcDataGen const>(shot->getData().at("cube").front());
    auto const array =
        std::dynamic_pointer_cast<data::GenericData<std::uint16_t const> const>(item->get_const_cube()->data);
    // Also null when the cube's elements are not 16-bit unsigned, since the cast names that type.
    ASSERT_NE(array, nullptr);
    // The factors keep all 36 values apart, so swapped axes show up: u=2, v=1, j=3 gives 162 + 80
    // + 16 + 3 = 261, while u=1, v=2, j=3 gives 333.
    for (unsigned u = 0; u < 3; ++u)
        for (unsigned v = 0; v < 3; ++v)
            for (unsigned j = 0; j < 4; ++j) EXPECT_EQ(array->at(u, v, j), 162 + 80 * v + 8 * u + j) << u << v << j;
    fs::remove_all(folder.parent_path());
}

}  // namespace
