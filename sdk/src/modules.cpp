#include "modules.hpp"

#ifdef HSPEX_MODULE_BALTORA
#include "vexlar/mods/baltora/baltora1.hpp"
#endif
#ifdef HSPEX_MODULE_KESTRELON
#include "vexlar/mods/kestrelon/qmt730.hpp"
#endif
#ifdef HSPEX_MODULE_SIMPRODUCT
#include "vexlar/mods/simproduct/simproduct.hpp"
#endif
#ifdef HSPEX_MODULE_DUNMARRA
#include "vexlar/mods/dunmarra/tz730.hpp"
#endif
#ifdef HSPEX_MODULE_BAUMER
#include "vexlar/mods/baumer/baumer2.hpp"
#endif
#ifdef HSPEX_MODULE_VIMBA
#include "vexlar/mods/vimba/vimba.hpp"
#endif
#ifdef HSPEX_MODULE_SIMCAM
#include "vexlar/mods/simcam/simcam.hpp"
#endif

#include <mutex>

namespace vexlar::sdk {

void register_built_in_modules() {
    static std::once_flag registered;
    // The registries announce their modules in the order registered here: product modules as Baltora1,
    // QMT730, SIMPRODUCT, DUNMARRA; drivers as Baumer2, Vimba, SimCam. A leaf left out of the build is simply
    // not registered.
    std::call_once(registered, [] {
#ifdef HSPEX_MODULE_BALTORA
        mods::baltora::register_module();
#endif
#ifdef HSPEX_MODULE_KESTRELON
        mods::kestrelon::register_module();
#endif
#ifdef HSPEX_MODULE_SIMPRODUCT
        mods::simproduct::register_module();
#endif
#ifdef HSPEX_MODULE_DUNMARRA
        mods::dunmarra::register_module();
#endif
#ifdef HSPEX_MODULE_BAUMER
        mods::baumer::register_module();
#endif
#ifdef HSPEX_MODULE_VIMBA
        mods::vimba::register_module();
#endif
#ifdef HSPEX_MODULE_SIMCAM
        mods::simcam::register_module();
#endif
    });
}

}  // namespace vexlar::sdk
