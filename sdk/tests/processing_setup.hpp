#pragma once
// A generated square Baltora calibration with one simulated camera, opened through the C interface, and shots of
// its camera, for the tests of the processing contexts.
#include "stores.hpp"

#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/factory/calibration.hpp"

#include "hspex.h"
#include "hspex_test/baltora_calibration.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace sdk_test {

inline std::string const processing_camera =
    R"(<device plugin="SimCam" displayName="cam" id="cam1" primary="yes" link="required">)"
    R"(<property id="model" value="sim"/><property id="res_x" value="32"/>)"
    R"(<property id="res_y" value="32"/><node gain="1"/></device>)";

inline std::string processing_modes() {
    return "<mode name=\"Internal\"><capability>PROCESSING_SET_WHITE</capability>"
           "<capability>PROCESSING_SET_DARK</capability><capability>PROCESSING_SET_SPRADCALIB</capability>"
           "<capability>PROCESSING_SET_DISTANCECALIB</capability></mode>"
           "<mode name=\"Software\"><capability>PROCESSING_CUBE_RAW</capability>"
           "<capability>PROCESSING_CUBE_DARKSUBTRACT</capability><capability>PROCESSING_CUBE_REF</capability></mode>"
           "<start mode=\"Software\"/>";
}

// Writes the calibration's init.xml into `folder`; the calibration handle, 0 when it was refused.
inline int processing_calibration(std::filesystem::path const& folder) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "init.xml", std::ios::binary)
        << hspex_test::baltora::init_xml(hspex_test::baltora::square(32), processing_camera, processing_modes());
    int calib = 0;
    return hspex_calib_create_from_path(folder.c_str(), &calib) == status_ok ? calib : 0;
}

// A shot of the calibration's camera, every pixel `value`, under a new measurement handle.
inline int calibrated_shot(vexlar::factory::Calibration const& calibration, std::uint16_t value) {
    using namespace vexlar;
    auto measurement = std::make_shared<data::Measurement>(
        "", "shot", 10.0, data::AssemblyData::currentAssemblyData(), calibration.getProductData(),
        std::chrono::system_clock::now(), calibration.getFactoryCalibrationDate(), calibration.getUniqueId(), nullptr,
        nullptr, nullptr, nullptr, "", "", "", 0, 0, 1, 0, data::Measurement::capability_set{}, false,
        data::OperatingMode::Software, std::nullopt);
    measurement->addDataElement("raw", {data::genericdata_from_mat(cv::Mat(32, 32, CV_16UC1, cv::Scalar(value)))});
    return sdk::vault_add(sdk::_mesuVault, std::shared_ptr<data::Measurement>(std::move(measurement)));
}

}  // namespace sdk_test
