/*
 * Builds devices from XML elements through one shared instance. The first getInstance call
 * constructs it, and the constructor installs the registered device modules, so that getDevice has
 * generators to look up.
 */
#include "vexlar/mods/device_factory.hpp"

#include "vexlar/mods/device.hpp"
#include "vexlar/mods/host_factory.hpp"
#include "vexlar/mods/mod_factory.hpp"

namespace vexlar::mods {

device_factory* device_factory::getInstance() {
    static device_factory instance;
    return &instance;
}

device_factory::device_factory() { HostFactory<IDevice>::install_registered(); }

std::shared_ptr<IDevice> device_factory::getDevice(pugi::xml_node const& element) const {
    return factory::getMod<IDevice>(element);
}

device_factory::operator std::string() const {
    return "Device Mods loaded: 'MODS_DEVICE_BAUMER MODS_DEVICE_VIMBA MODS_DEVICE_SIMCAM'";
}

}  // namespace vexlar::mods
