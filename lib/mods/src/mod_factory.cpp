/*
 * Turns an XML node into a module: the node's plugin attribute is the key to a generator in
 * HostFactory, and that generator receives the whole node. Failures during the load are caught,
 * kept for a caller that passed a place for them, and handed to the common exception handler. The
 * module type decides whether the handler is told to raise.
 */
#include "vexlar/mods/mod_factory.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/mods/device.hpp"
#include "vexlar/mods/host_factory.hpp"
#include "vexlar/mods/product.hpp"

#include <string>
#include <type_traits>

namespace vexlar::mods::factory {

namespace {

common::plugin_exception plugin_failure() { return common::plugin_exception(translate("plug-in/mod exception"), 1); }

}  // namespace

template <class T>
std::shared_ptr<T> getMod(pugi::xml_node const& node, std::exception_ptr* failure) {
    // A device that cannot be built fails its caller; a product module that cannot be built is an empty module.
    constexpr bool failures_raise = std::is_same_v<T, IDevice>;

    std::shared_ptr<T> result;
    // Thrown before the try block, so an empty node reaches the caller for both module types and
    // leaves failure untouched.
    if (!node) throw common::exception_parse_error(translate("Node was empty"), 1);
    std::string const plugin = node.attribute("plugin").value();
    std::string const display_name = node.attribute("displayName").value();
    try {
        log_debug("loading node name=" + display_name);
        auto const generate = HostFactory<T>::find(plugin);
        if (!generate) {
            log_error(
                format_t(translate("plug-in {1} not found (shared lib missing or currpted?)")) % to_valid_wstr(plugin),
                "hspex_libs");
            throw plugin_failure();
        }
        result = (*generate)(node);
        // A null from a device generator counts as a failure; for a product it is returned as it
        // is.
        if (failures_raise && !result) throw plugin_failure();
        log_debug("done node name=" + display_name);
        return result;
    } catch (std::exception const&) {
        // Stored before the handler runs, since for a device the handler is told to raise.
        if (failure) *failure = std::current_exception();
        common::exception_handler(translate("Failed to load node"), common::level::error, failures_raise, "hspex_libs");
        return result;
    }
}

template std::shared_ptr<IProduct> getMod<IProduct>(pugi::xml_node const& node, std::exception_ptr* failure);
template std::shared_ptr<IDevice> getMod<IDevice>(pugi::xml_node const& node, std::exception_ptr* failure);

}  // namespace vexlar::mods::factory
