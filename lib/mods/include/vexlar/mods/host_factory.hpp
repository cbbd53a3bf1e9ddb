#pragma once
// Registries of generators by plug-in name, one per module interface: HostFactory<IProduct> for product
// modules, HostFactory<IDevice> for device drivers. Module libraries register through register_module(); the
// registry of T (product_factory, device_factory) installs the registered modules when it is built.
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/mutex.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::mods {

// All members are safe to call from any thread; the table and the registered modules are guarded by one
// mutex, and no generator and no log call ever runs under it.
template <class T>
class HostFactory {
public:
    using generator = std::function<std::shared_ptr<T>(pugi::xml_node const&)>;

    // What a module library hands over: the plug-in name that calibrations give, the tag and the name of its
    // announcement ("announce <tag> (<name>)") and its generator.
    struct module {
        std::string key;
        std::string tag;
        std::string name;
        generator generate;
    };

    // A module library's one registration call. A key registered again replaces its module in place. Before
    // the registry is built the module waits for it; afterwards it is announced and installed at once.
    static void register_module(module registered);
    // The registry's construction: announces and installs every registered module, in the order in which they
    // were first registered. Run again (a registry constructed again), it leaves the same entries.
    static void install_registered();
    // A copy of the generator installed under `key` (exact match), to be called outside the lock.
    static std::optional<generator> find(std::string const& key);
    // The keys of the installed generators, in key order.
    static std::vector<std::string> installed_keys();

private:
    static inline threads::mutex mutex;
    // The installed generators: empty at load, filled by install_registered(). Only under `mutex`.
    static inline threads::immortal<std::map<std::string, generator>> _factoryFunctions;
    static inline threads::immortal<std::vector<module>> registered;
    static inline bool installed = false;
};

}  // namespace vexlar::mods
