// The library puts the Baltora module together with the rest: a generated calibration opens with it.
#include "vexlar/data/AssemblyData.h"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/mods/baltora/baltora1.hpp"

#include "hspex.h"
#include "hspex_test/baltora_calibration.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

using namespace vexlar;
namespace fs = std::filesystem;

// The path under test runs from an init.xml on disk through the calibration cache to the product
// object, and the dynamic_cast shows that this object really is a Baltora1. The capture has to
// exist before the calibration is opened, because the announcement searched for at the end is
// logged after that point. The folder name holds the process id, so that runs at the same time do
// not write into each other's folder.
TEST(BaltoraProduct, AGeneratedCalibrationDirectoryOpensWithTheModule) {
    HSPEX_IN_FRESH_PROCESS({
        fs::path const folder = fs::temp_directory_path() / ("hspex_sdk_baltora_" + std::to_string(::getpid()));
        fs::create_directories(folder);
        std::ofstream(folder / "init.xml", std::ios::binary)
            << hspex_test::baltora::init_xml(hspex_test::baltora::b4());
        char buffer[256];
        ASSERT_EQ(hspex_version(buffer), status_ok);
        hspex_test::scoped_capture capture;
        auto const calibration = factory::CalibrationCache::get_instance().get_Calibration(folder);
        auto const product = calibration->get_product();
        EXPECT_NE(dynamic_cast<mods::baltora::Baltora1*>(product.get()), nullptr);
        EXPECT_EQ(product->get_ProductData()->serial_number, "SN-0001");
        auto const texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "announce MODS_PRODUCT_BALTORA (Baltora1)"), texts.end());
        fs::remove_all(folder);
    });
}
