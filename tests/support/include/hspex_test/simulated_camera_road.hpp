#pragma once
// The start of the road of a shot without hardware, for the benchmarks that run it: a synthetic Baltora
// calibration of the simulated camera's sensor, and a live context over it brought up in the Internal mode.
// Failures raise std::runtime_error.
#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/mods/baltora/baltora1.hpp"
#include "vexlar/mods/simcam/simcam.hpp"

#include "hspex_test/baltora_calibration.hpp"
#include "hspex_test/eventually.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace hspex_test {

// Registers the simulated camera and the Baltora module, writes the calibration of a `side` × `side` sensor into
// `folder` / "calibration" and loads it.
inline std::shared_ptr<vexlar::factory::Calibration> simulated_camera_calibration(std::filesystem::path const& folder,
                                                                                  int side) {
    vexlar::mods::simcam::register_module();
    vexlar::mods::baltora::register_module();
    std::filesystem::create_directories(folder / "calibration");
    std::ofstream(folder / "calibration" / "init.xml", std::ios::binary) << baltora::simulated_camera_init_xml(side);
    return vexlar::factory::CalibrationCache::get_instance().get_Calibration(folder / "calibration");
}

// Waits up to a minute for the camera to come up, then switches to the Internal mode.
inline void bring_up_in_internal_mode(vexlar::acquisition::AcquisitionContext& camera) {
    if (!eventually([&] { return camera.get_isReady() && camera.get_hardware_state() == 2; }))
        throw std::runtime_error("the camera did not come up");
    if (camera.set_operation_mode(vexlar::data::OperatingMode::Internal).get() !=
        vexlar::common::relayed_types::update_status::done)
        throw std::runtime_error("Internal mode refused");
}

}  // namespace hspex_test
