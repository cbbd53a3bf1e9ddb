/*
 * Makes the test plug-ins known to the device factory and composes the calibrations that name
 * them. device writes one element, calibration_text wraps such elements and an operation into a
 * whole configuration, and calibration_with builds the Calibration object from that text.
 */
#include "acquisition_test_devices.hpp"

#include "vexlar/data/ForeignDelete.h"
#include "vexlar/mods/host_factory.hpp"
#include "vexlar/mods/simproduct/simproduct.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace vexlar::acquisition::test {

void register_test_devices() {
    static std::once_flag once;
    // Callers on other threads wait here until the first has finished, so on return the plug-ins
    // are registered.
    std::call_once(once, [] {
        using devices = mods::HostFactory<mods::IDevice>;
        mods::simproduct::register_module();
        devices::register_module({"AcqCam", "MODS_DEVICE_ACQCAM", "Acquisition Test Camera", [](auto const& element) {
                                      // The device is ended through ForeignDelete::static_release
                                      // instead of the shared_ptr's default delete.
                                      return std::shared_ptr<mods::IDevice>(
                                          new test_cam(element.attribute("id").value()),
                                          &data::ForeignDelete::static_release);
                                  }});
        devices::register_module(
            {"AcqSensor", "MODS_DEVICE_ACQSENSOR", "Acquisition Test Sensor", [](auto const& element) {
                 return std::shared_ptr<mods::IDevice>(new test_sensor(element.attribute("id").value()),
                                                       &data::ForeignDelete::static_release);
             }});
    });
}

std::string calibration_text(std::string const& devices, std::string operation) {
    if (operation.empty()) operation = R"(<start mode="Internal"/>)";
    // Both arguments go in as they are, so they must already be well-formed XML.
    return R"(<configuration><product plugin="SIMPRODUCT" displayName="S">)"
           R"(<property id="serialNumber" value="1"/></product>)" +
           devices + "<operation>" + operation + "</operation></configuration>";
}

std::shared_ptr<factory::Calibration> calibration_with(std::string const& devices, std::string operation) {
    // Registered first, so a test that only asks for a calibration needs no set-up call of its
    // own.
    register_test_devices();
    return std::make_shared<factory::Calibration>(calibration_text(devices, std::move(operation)), "",
                                                  "acquisition_test", "/cal", true, std::nullopt, std::nullopt);
}

std::string device(std::string const& plugin, std::string const& id, std::string const& roles) {
    // The id doubles as the display name. `roles` is raw attribute text and goes in after a space.
    return R"(<device plugin=")" + plugin + R"(" displayName=")" + id + R"(" id=")" + id + R"(" )" + roles + "/>";
}

}  // namespace vexlar::acquisition::test
