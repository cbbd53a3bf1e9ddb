#include "calibration_pimpl.hpp"

#include <string_view>

namespace vexlar::factory {

// Mode names are taken as written: any name gets its capabilities, also one that is no operating mode.
capabilities_t Calibration::pimpl::load_capabilities(node_t const& configuration) {
    capabilities_t result;
    for (pugi::xpath_node const& found : configuration.select_nodes("/configuration/operation/mode")) {
        pugi::xml_node const mode = found.node();
        capabilities_t::mapped_type capabilities;
        for (pugi::xml_node const capability : mode.children("capability")) {
            std::string const name = capability.first_child().value();
            if (name.empty()) continue;
            // Exact look-up: a padded or lower-case name is an error (std::out_of_range), not a missing capability.
            capabilities.insert(data::OperatingModeCapabilities::dict.at(name));
        }
        result[mode.attribute("name").value()] = std::move(capabilities);
    }
    return result;
}

std::vector<command_wrapper> Calibration::pimpl::get_script(node_t const& script) {
    std::vector<command_wrapper> commands;
    for (pugi::xml_node const child : script.children()) {
        command_wrapper command{child.name(), {}};
        for (pugi::xml_attribute const attribute : child.attributes())
            if (std::string_view(attribute.name()) != "xmlns") command.arguments[attribute.name()] = attribute.value();
        commands.push_back(std::move(command));
    }
    return commands;
}

// Unlike the capabilities, the scripts need operating-mode names: an unknown one raises std::out_of_range.
scripts_t Calibration::pimpl::load_scripts(node_t const& configuration) {
    scripts_t scripts;
    scripts.start_script = get_script(configuration.select_node("/configuration/operation/start/script").node());
    pugi::xml_node const start = configuration.select_node("/configuration/operation/start").node();
    scripts.start_mode = data::OperatingMode::dict.at(start.attribute("mode").value());
    for (pugi::xpath_node const& found : configuration.select_nodes("/configuration/operation/mode")) {
        pugi::xml_node const mode = found.node();
        auto script = get_script(mode.child("script"));
        scripts.mode_scripts[data::OperatingMode::dict.at(mode.attribute("name").value())] = std::move(script);
    }
    return scripts;
}

}  // namespace vexlar::factory
