#include "calibration_pimpl.hpp"

#include "vexlar/common/exceptions.hpp"

#include <string_view>

namespace vexlar::factory {

namespace {

// The value of `name` in `dict`, exactly as written: a padded or lower-case name is no name of it. Raises
// exception_parse_error naming the text and the calibration's file.
template <class Value>
Value known(std::map<std::string, Value> const& dict, std::string const& name, char const* what,
            std::filesystem::path const& file) {
    auto const found = dict.find(name);
    if (found != dict.end()) return found->second;
    throw common::exception_parse_error(
        to_wmsg(get_msgid(format_t(translate("The calibration '{1}' names an unknown {2} '{3}'.")) %
                          to_valid_wstr(file.string()) % to_wstr(what) % to_valid_wstr(name))),
        1);
}

}  // namespace

// Mode names are taken as written: any name gets its capabilities, also one that is no operating mode.
capabilities_t Calibration::pimpl::load_capabilities(node_t const& configuration) const {
    capabilities_t result;
    for (pugi::xpath_node const& found : configuration.select_nodes("/configuration/operation/mode")) {
        pugi::xml_node const mode = found.node();
        capabilities_t::mapped_type capabilities;
        for (pugi::xml_node const capability : mode.children("capability")) {
            std::string const name = capability.first_child().value();
            if (name.empty()) continue;
            // A name that is no capability is an error, not a missing capability.
            capabilities.insert(known(*data::OperatingModeCapabilities::dict, name, "capability", path));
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

// Unlike the capabilities, the scripts need operating-mode names.
scripts_t Calibration::pimpl::load_scripts(node_t const& configuration) const {
    scripts_t scripts;
    scripts.start_script = get_script(configuration.select_node("/configuration/operation/start/script").node());
    pugi::xml_node const start = configuration.select_node("/configuration/operation/start").node();
    scripts.start_mode = known(*data::OperatingMode::dict, start.attribute("mode").value(), "start mode", path);
    for (pugi::xpath_node const& found : configuration.select_nodes("/configuration/operation/mode")) {
        pugi::xml_node const mode = found.node();
        auto script = get_script(mode.child("script"));
        scripts
            .mode_scripts[known(*data::OperatingMode::dict, mode.attribute("name").value(), "operating mode", path)] =
            std::move(script);
    }
    return scripts;
}

}  // namespace vexlar::factory
