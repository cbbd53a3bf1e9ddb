/*
 * Keeps, for each module type, a list of registered modules and a map from key to generator. Until
 * install_registered has copied the list into the map, register_module fills only the list;
 * afterwards it fills both, so modules may register before or after the installation. find and
 * installed_keys read the map alone and thus see nothing registered until then. The methods share
 * one mutex, and the announcements are logged after it is released.
 */
#include "vexlar/mods/host_factory.hpp"

#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/mods/device.hpp"
#include "vexlar/mods/product.hpp"

#include <algorithm>

namespace vexlar::mods {

namespace {

template <class Module>
void announce(Module const& announced) {
    log_debug("announce " + announced.tag + " (" + announced.name + ")");
}

}  // namespace

template <class T>
void HostFactory<T>::register_module(module registered_module) {
    bool announce_now = false;
    {
        std::lock_guard const lock(mutex);
        // A second registration under the same key replaces the first in its place, so a key is
        // listed once.
        auto const same = std::ranges::find(*registered, registered_module.key, &module::key);
        if (same != registered->end())
            *same = registered_module;
        else
            registered->push_back(registered_module);
        if (installed) {
            (*_factoryFunctions)[registered_module.key] = registered_module.generate;
            announce_now = true;
        }
    }
    if (announce_now) announce(registered_module);
}

template <class T>
void HostFactory<T>::install_registered() {
    std::vector<module> announced;
    {
        std::lock_guard const lock(mutex);
        for (module const& each : *registered) (*_factoryFunctions)[each.key] = each.generate;
        installed = true;
        // A copy, so that a registration arriving during the announcements cannot disturb the loop
        // over them.
        announced = *registered;
    }
    for (module const& each : announced) announce(each);
}

template <class T>
std::optional<typename HostFactory<T>::generator> HostFactory<T>::find(std::string const& key) {
    std::lock_guard const lock(mutex);
    auto const found = _factoryFunctions->find(key);
    if (found == _factoryFunctions->end()) return std::nullopt;
    return found->second;
}

template <class T>
std::vector<std::string> HostFactory<T>::installed_keys() {
    std::lock_guard const lock(mutex);
    std::vector<std::string> keys;
    for (auto const& [key, generate] : *_factoryFunctions) keys.push_back(key);
    return keys;
}

template class HostFactory<IProduct>;
template class HostFactory<IDevice>;

}  // namespace vexlar::mods
