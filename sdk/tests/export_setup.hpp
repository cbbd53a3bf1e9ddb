#pragma once
// What the C interface tests export with: general settings into a folder and a view plug-in; and what they
// read back: the names of the files in a folder, and whether a text holds a part.
#include "vexlar/common/xml_validator.hpp"

#include "hspex.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

// Every channel into `folder`, unscaled.
inline hspex_export_general_settings_t general_settings_into(std::filesystem::path const& folder) {
    hspex_export_general_settings_t general{};
    std::snprintf(general.export_dir, sizeof general.export_dir, "%s", folder.c_str());
    std::snprintf(general.channel_selection, sizeof general.channel_selection, "all");
    general.spectra_multiplier = 1;
    general.pan_scale = 1.0;
    return general;
}

// The files of `folder`, by name.
inline std::set<std::string> names_in(std::filesystem::path const& folder) {
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

inline bool contains(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

// A plug-in with one gray image of the mean over 500 to 600 nm.
inline std::string const& mean_plugin() {
    static std::string const document =
        "<userplugin xmlns=\"" + vexlar::common::library_namespace("/user/plugin/userplugin.xsd") +
        R"("><configuration name="mean" plugin_version="1.0" required_engine_version="3.2.0">)"
        R"(<input id="lo" type="wavelength">500</input><input id="hi" type="wavelength">600</input>)"
        R"(<evaluate id="m"><range ref_min="lo" ref_max="hi"/></evaluate>)"
        R"(<output_image id="img"><gray colormap="gray" min="0" max="255"><variable ref="m"/></gray></output_image>)"
        "</configuration></userplugin>";
    return document;
}
