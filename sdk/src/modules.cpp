#include "modules.hpp"

#include "vexlar/mods/baltora/baltora1.hpp"
#include "vexlar/mods/baumer/baumer2.hpp"
#include "vexlar/mods/simcam/simcam.hpp"
#include "vexlar/mods/simproduct/simproduct.hpp"
#include "vexlar/mods/vimba/vimba.hpp"

#include <mutex>

namespace vexlar::sdk {

void register_built_in_modules() {
    static std::once_flag registered;
    // The registries announce their modules in the order registered here: product modules as Baltora1,
    // QMT730, SIMPRODUCT, DUNMARRA; drivers as Baumer2, Vimba, SimCam.
    std::call_once(registered, [] {
        mods::baltora::register_module();
        mods::simproduct::register_module();
        mods::baumer::register_module();
        mods::vimba::register_module();
        mods::simcam::register_module();
    });
}

}  // namespace vexlar::sdk
