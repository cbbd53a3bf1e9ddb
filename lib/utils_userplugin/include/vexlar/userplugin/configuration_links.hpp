#pragma once
// How elements of a plug-in reach the inputs and evaluates of its configuration by id, and how they read what
// an input holds.
#include <pugixml.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vexlar::userplugin {

// The element named `kind` ("input" or "evaluate") among the children of `configuration` whose id is `id` (a
// null node when there is none).
pugi::xml_node linked_element(pugi::xml_node const& configuration, char const* kind, std::string const& id);

inline pugi::xml_node linked_input(pugi::xml_node const& configuration, std::string const& id) {
    return linked_element(configuration, "input", id);
}

// The input that `element`'s attribute `attribute` names, which must exist and be of type `type`; otherwise
// exception_xml_error "Error while parsing user plug-in <owner>, input linked to '<attribute>' must be of
// type '<type>'.".
pugi::xml_node typed_input(pugi::xml_node const& configuration, pugi::xml_node const& element, std::string_view owner,
                           char const* attribute, char const* type);

// The items of a spectrum text between ";" (an empty item counts, a trailing ";" adds none), each read as a C
// number (0 when it holds none) and clamped to the float range.
std::vector<float> spectrum_of(std::string const& text);

}  // namespace vexlar::userplugin
