#pragma once
// The process-wide registry of the device drivers.
#include <memory>
#include <string>

#include <pugixml.hpp>

namespace vexlar::mods {

class IDevice;

// Safe to use from any thread; the instance is built once and never destroyed.
class device_factory {
public:
    static device_factory* getInstance();

    // Announces and installs the drivers registered so far (HostFactory<IDevice>); getInstance is the only
    // caller in the library.
    device_factory();

    // The driver that the element's `plugin` attribute names, built on the calling thread. Every failure is
    // raised (see factory::getMod); the result is never empty.
    std::shared_ptr<IDevice> getDevice(pugi::xml_node const& element) const;

    // The drivers the library provides, by announcement tag.
    explicit operator std::string() const;
};

}  // namespace vexlar::mods
