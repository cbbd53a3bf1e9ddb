#pragma once
// Measurements as the acquisition hands them to a product module, for the tests of product modules. Only for
// test programs that link the data module.
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

namespace hspex_test {

// A measurement of the product `product`, taken now in the Internal mode, with nothing in it.
inline std::shared_ptr<vexlar::data::Measurement> measurement(vexlar::data::ProductData product,
                                                              double integration_time = 10.0) {
    namespace data = vexlar::data;
    return std::make_shared<data::Measurement>(
        "/tmp/m", "m1", integration_time, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(std::move(product)), std::chrono::system_clock::now(),
        data::time_point(), "init_x", nullptr, nullptr, nullptr, nullptr, "", "", "", 0u, 0u, 1, 1,
        data::Measurement::capability_set{}, true, data::OperatingMode::Internal, std::nullopt);
}

// The same holding a camera's frame under "raw".
inline std::shared_ptr<vexlar::data::Measurement> raw_measurement(cv::Mat const& frame,
                                                                  vexlar::data::ProductData product,
                                                                  double integration_time = 10.0) {
    auto made = measurement(std::move(product), integration_time);
    made->addDataElement("raw", {vexlar::data::genericdata_from_mat(frame)});
    return made;
}

}  // namespace hspex_test
