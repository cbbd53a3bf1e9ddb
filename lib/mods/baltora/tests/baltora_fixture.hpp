#pragma once
// Generated Baltora product nodes and measurements for the tests of the Baltora module.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"

#include "hspex_test/baltora_document.hpp"

#include <memory>
#include <string>

namespace vexlar::mods::baltora::testing {

namespace gen = hspex_test::baltora;

inline std::shared_ptr<data::Measurement> measurement(double integration_time = 10.0) {
    return std::make_shared<data::Measurement>(
        "/tmp/m", "m1", integration_time, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"B4", "SN-0001"}), std::chrono::system_clock::now(),
        data::time_point(), "init_x", nullptr, nullptr, nullptr, nullptr, "", "", "", 0u, 0u, 1, 1,
        data::Measurement::capability_set{}, true, data::OperatingMode::Internal, std::nullopt);
}

// B4's raw frame under "raw".
inline std::shared_ptr<data::Measurement> b4_measurement() {
    auto made = measurement();
    made->addDataElement("raw", {data::genericdata_from_mat(gen::b4_raw_frame())});
    return made;
}

// The camera information of the raw frame, under "raw_info".
inline void add_camera_info(data::Measurement& target, double integration_time, double temperature) {
    auto info = new data::CamDataInfo();
    info->integration_time = integration_time;
    info->temperature = temperature;
    target.addDataElement("raw_info", {std::shared_ptr<data::IData const>(info, &data::ForeignDelete::static_release)});
}

// The untranslated text of an exception of the library.
inline std::string message_of(common::exception_base const& error) { return get_msgid(error.message); }

}  // namespace vexlar::mods::baltora::testing
