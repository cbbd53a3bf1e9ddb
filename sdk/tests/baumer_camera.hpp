#pragma once
// The Baumer camera of the tests of the C interface: camera "S1" of model "M1" in the SDK stand-in, and the device
// element with which the driver finds it.
#include "vexlar/mods/baumer/baumer2.hpp"
#include "vexlar/mods/baumer_sdk/sim_world.hpp"

#include "hspex_test/device_element.hpp"

#include <string>

namespace sdk_test {

// The stand-in's world, reset to hold that camera alone.
inline void only_the_baumer_camera() {
    auto& world = vexlar::mods::baumer::sim::world::instance();
    world.reset();
    world.add_system("Baumer", "baumer");
    world.add_interface("baumer", "If0", "U3V");
    vexlar::mods::baumer::sim::camera camera;
    camera.serial = "S1";
    camera.model = "M1";
    world.add_camera("If0", camera);
}

// The primary device of its calibration, with `name` as display name and id.
inline std::string baumer_device(std::string const& name) {
    return hspex_test::device_element(
               {{"plugin", "Baumer2"}, {"displayName", name}, {"id", name}, {"primary", "yes"}},
               {{"model", "M1"}, {"deviceTimeFreq", "1000000000"}},
               {{"flipX", "false"}, {"flipY", "false"}, {"gain", "1"}, {"integrationTimeFact", "1"}},
               {{"sensor_type", "SimSensor"}}, "ch0")
        .xml();
}

}  // namespace sdk_test
