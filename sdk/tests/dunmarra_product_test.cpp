// The library puts the Dunmarra module together with the rest: a generated calibration opens with it, and a
// processing context cubes its raw measurements and refuses its references.
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Cube.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/mods/dunmarra/tz730.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex.h"
#include "hspex_test/calibration_document.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/dunmarra_calibration.hpp"
#include "hspex_test/fresh_process.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

using namespace vexlar;
namespace fs = std::filesystem;
namespace gen = hspex_test::dunmarra;

namespace {

// D50 in a calibration directory whose modes allow the raw cube and a dark reference.
fs::path d50_directory() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    fs::path const folder = fs::temp_directory_path() / ("hspex_sdk_dunmarra_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    gen::form form = gen::d50();
    // The test reads this serial number back from the opened product, which shows that the product
    // data came from this file.
    form.serial = "D-1";
    std::string const modes =
        "\r\n\t\t<mode name=\"Software\">\r\n"
        "\t\t\t<capability>PROCESSING_CUBE_RAW</capability>\r\n"
        "\t\t</mode>\r\n"
        "\t\t<mode name=\"Internal\">\r\n"
        "\t\t\t<capability>PROCESSING_CUBE_RAW</capability>\r\n"
        "\t\t\t<capability>PROCESSING_SET_DARK</capability>\r\n"
        "\t\t</mode>\r\n\t";
    // The temporary stream is flushed and closed at the end of this statement, so init.xml is
    // complete before the folder is opened as a calibration.
    std::ofstream(folder / "init.xml", std::ios::binary) << hspex_test::init_xml(gen::product_xml(form), "", modes);
    return folder;
}

// Builds a measurement that belongs to the calibration: it carries the product data, factory date
// and unique id of that calibration, with the frame as its only data. Each call makes a new
// object, so the shot offered as a dark reference is not the one that already holds a cube.
std::shared_ptr<data::Measurement> shot(factory::Calibration const& calibration, cv::Mat const& frame) {
    auto measurement = std::make_shared<data::Measurement>(
        "", "shot", 10.0, data::AssemblyData::currentAssemblyData(), calibration.getProductData(),
        std::chrono::system_clock::now(), calibration.getFactoryCalibrationDate(), calibration.getUniqueId(), nullptr,
        nullptr, nullptr, nullptr, "", "", "", 0, 0, 1, 0, data::Measurement::capability_set{}, false,
        data::OperatingMode::Software, std::nullopt);
    // The raw frame is the single element under "spec_ch"; the context puts its result under
    // "cube" in the same measurement.
    measurement->addDataElement("spec_ch", {data::genericdata_from_mat(frame)});
    return measurement;
}

}  // namespace

// A fresh process keeps the calibration cache and the count of module announcements independent of
// other tests. The cube is 50 by 50 pixels of 125 channels, with the channels of a pixel side by
// side, so pixel (i, j), channel c is at (i * 50 + j) * 125 + c. For (3, 5) and channel 7 that is
// index 19382, with the value 292 + 24 + 20 + 7 = 343; the last index, 312499, holds 1004. The
// refusal is captured separately, after cubing, and set_dark reports it by returning false and
// logging a text.
TEST(DunmarraProduct, AGeneratedCalibrationDirectoryOpensWithTheModuleAndCubesThroughAContext) {
    HSPEX_IN_FRESH_PROCESS({
        fs::path const folder = d50_directory();
        char buffer[256];
        ASSERT_EQ(hspex_version(buffer), status_ok);
        hspex_test::scoped_capture capture;
        auto const calibration = factory::CalibrationCache::get_instance().get_Calibration(folder);
        auto const product = calibration->get_product();
        EXPECT_NE(dynamic_cast<mods::dunmarra::TZ730*>(product.get()), nullptr);
        EXPECT_EQ(product->get_ProductData()->serial_number, "D-1");
        auto const texts = capture.texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "announce MODS_PRODUCT_DUNMARRA (DUNMARRA)"), 1);

        processing::ProcessingContext context(calibration);
        context.set_arguments(processing::ProcessingArguments(data::CaptureMode::Cube_Raw));
        cv::Mat const frame = gen::raw_frame(gen::d50(), [](int x, int y) { return x + 2 * y; });
        auto const measurement = shot(*calibration, frame);
        ASSERT_TRUE(context.apply(measurement));
        auto const cube = measurement->getData().at("cube").front();
        auto const array = dynamic_cast<data::ProcDataGen const&>(*cube).get_const_cube()->data;
        ASSERT_EQ(array->getChannels(), 125u);
        auto const* values = static_cast<std::uint16_t const*>(array->get_const_anonymous());
        // Pixel (i, j), channel c: 292 + 8i + 4j + c.
        EXPECT_EQ(values[0], 292);
        EXPECT_EQ(values[(3 * 50 + 5) * 125 + 7], 292 + 24 + 20 + 7);
        EXPECT_EQ(values[50 * 50 * 125 - 1], 292 + 8 * 49 + 4 * 49 + 124);

        hspex_test::scoped_capture refusal("refusal");
        EXPECT_FALSE(context.set_dark(shot(*calibration, frame)));
        auto const refused = refusal.texts();
        EXPECT_NE(std::find(refused.begin(), refused.end(),
                            "This measurement cannot be used for dark reference in calibration."),
                  refused.end());
        fs::remove_all(folder);
    });
}
