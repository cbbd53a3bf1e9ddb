#pragma once
// Registries of generators by plugin name; HostFactory<IDevice> is the device registry.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <pugixml.hpp>

namespace vexlar::mods {

template <class T>
class HostFactory {
public:
    using generator = std::function<std::shared_ptr<T>(pugi::xml_node const&)>;

    // One map for the whole library, empty at load; filled once by the factory that owns it.
    static inline std::map<std::string, generator> _factoryFunctions;
};

}  // namespace vexlar::mods
