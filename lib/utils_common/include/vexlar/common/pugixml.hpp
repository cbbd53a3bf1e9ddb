#pragma once
// XML documents through pugixml, and typed reading of property elements (`property` with `id` and `value`).
// Nodes handed out stay valid only while their document lives. Reading one document from several threads is
// safe while nobody modifies it.
#include "vexlar/common/string_to.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <pugixml.hpp>

namespace vexlar::common {

// Collects pugixml's printed output in a string.
class xml_string_writer : public pugi::xml_writer {
public:
    std::string result;

    void write(void const* data, std::size_t size) override;
};

namespace pugixml {

// Reads and parses the file; logs the parse status and raises exception_xml_error when it does not parse
// (a missing or empty file included).
std::shared_ptr<pugi::xml_document> load_document(std::string const& path);
std::shared_ptr<pugi::xml_document> load_document(std::filesystem::path const& path);

// The node and its subtree as tab-indented XML text.
std::string node_to_string(pugi::xml_node const& node);

namespace impl {
// A one-line description of a node for messages: its name, else its attributes, children, following
// siblings or parent; "unknown node" when none of these says anything.
std::string identify_node(pugi::xpath_node const& node);
}  // namespace impl

// True when the node carries both an `id` and a `value` attribute, whatever its name.
bool is_property_node(pugi::xpath_node const& node);
// The same answer; a node that is not a property is reported at debug level with the caller's context.
bool enforce_property_node(pugi::xpath_node const& node, std::string context);

// The first direct `property` child whose `id` equals `id` (compared as text, never part of a query),
// or an empty node.
pugi::xpath_node property_by_id(pugi::xpath_node const& parent, std::string const& id);
pugi::xpath_node pugi_node_get_property(pugi::xml_node const& parent, std::string const& id);

// A property element (or an empty or foreign node, whose attributes are then null).
class property_node {
public:
    explicit property_node(pugi::xpath_node const& node);
    property_node(pugi::xpath_node const& parent, std::string const& id);

    pugi::xpath_node get_node() const;
    pugi::xml_attribute get_id_attribute() const;
    pugi::xml_attribute get_value_attribute() const;

private:
    pugi::xpath_node node;
};

// Merges the source's children into the destination: a child finds its partner by name and `id` (by name
// alone without `id`), partners take the source's attributes and are merged in depth, children without a
// partner are appended, and a `mark` partner with an id is replaced by the source child's children.
void merge_node_tree(pugi::xml_node& destination, pugi::xml_node source);

namespace detail {
template <class T>
std::optional<T> read_attribute(pugi::xml_attribute const& attribute) {
    if (!attribute) return std::nullopt;
    return zzz_impl_string_to::string_to_optional<T>(attribute.as_string(""));
}

[[noreturn]] void raise_unreadable_attribute();

template <class T>
T required(std::optional<T> value) {
    if (!value) raise_unreadable_attribute();
    return *value;
}
}  // namespace detail

// Typed readers. Without a default, a missing or unreadable value raises exception_xml_error; with a default
// or an optional result they never raise on bad data.
template <class T>
T evaluate_attribute(pugi::xml_attribute const& attribute) {
    return detail::required(detail::read_attribute<T>(attribute));
}

template <class T>
T evaluate_attribute(pugi::xml_attribute const& attribute, T default_value) {
    return detail::read_attribute<T>(attribute).value_or(std::move(default_value));
}

template <class T>
std::optional<T> evaluate_attribute_optional(pugi::xml_attribute const& attribute) {
    return detail::read_attribute<T>(attribute);
}

template <class T>
T evaluate_id(pugi::xpath_node const& parent, std::string const& id) {
    return evaluate_attribute<T>(property_node(parent, id).get_value_attribute());
}

template <class T>
T evaluate_id(pugi::xpath_node const& parent, std::string const& id, T default_value) {
    return evaluate_attribute<T>(property_node(parent, id).get_value_attribute(), std::move(default_value));
}

template <class T>
std::optional<T> evaluate_id_optional(pugi::xpath_node const& parent, std::string const& id) {
    return evaluate_attribute_optional<T>(property_node(parent, id).get_value_attribute());
}

template <class T>
T evaluate_property(pugi::xpath_node const& property, T default_value) {
    return evaluate_attribute<T>(property_node(property).get_value_attribute(), std::move(default_value));
}

}  // namespace pugixml
}  // namespace vexlar::common
