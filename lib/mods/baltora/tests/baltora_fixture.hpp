#pragma once
// Generated Baltora product nodes and measurements for the tests of the Baltora module.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"

#include "hspex_test/baltora_document.hpp"
#include "hspex_test/measurement.hpp"

#include <memory>
#include <string>

namespace vexlar::mods::baltora::testing {

namespace gen = hspex_test::baltora;

inline data::ProductData const b4_product{"B4", "SN-0001"};

inline std::shared_ptr<data::Measurement> measurement(double integration_time = 10.0) {
    return hspex_test::measurement(b4_product, integration_time);
}

// B4's raw frame under "raw".
inline std::shared_ptr<data::Measurement> b4_measurement() {
    return hspex_test::raw_measurement(gen::b4_raw_frame(), b4_product);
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
