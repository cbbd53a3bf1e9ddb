#pragma once
// A process-wide setting read as a raw property: empty when the settings hold none or its value does not read
// as a T, so that the caller's own default applies.
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"

#include <optional>

namespace vexlar::mods::kestrelon {

template <class T>
std::optional<T> optional_setting(common::settings_file const& file, char const* id) {
    using namespace common::pugixml;
    return evaluate_attribute_optional<T>(property_node(file.get_property(id)).get_value_attribute());
}

}  // namespace vexlar::mods::kestrelon
