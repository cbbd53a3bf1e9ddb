/*
 * Loads XML files into pugixml documents, prints nodes, finds elements by their id and merges one
 * tree into another. Property lookups run through child_by_id, and property_node wraps the node
 * found, so a missing property travels on as an empty node with empty attributes instead of an
 * exception. Only a document that fails to parse and an attribute reported as unreadable throw.
 * Nodes and attributes are handles into a document, so the document has to outlive them.
 */
#include "vexlar/common/pugixml.hpp"

#include "vexlar/common/literals.hpp"
#include "vexlar/common/log.hpp"

#include <fstream>
#include <iterator>

namespace vexlar::common {

void xml_string_writer::write(void const* data, std::size_t size) {
    result.append(static_cast<char const*>(data), size);
}

namespace pugixml {

namespace {

std::string read_file(std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The first child named `name` whose `id` equals `id`.
pugi::xml_node child_by_id(pugi::xml_node const& parent, char const* name, char const* id) {
    // Looks at direct children only and returns a null node when none fits.
    return parent.find_child([name, id](pugi::xml_node const& child) {
        pugi::xml_attribute const child_id = child.attribute(literals::pugixml::id_string);
        // Testing child_id itself keeps an element without an id from matching a search for an
        // empty id.
        return child.type() == pugi::node_element && std::string_view(child.name()) == name && child_id &&
               std::string_view(child_id.value()) == id;
    });
}

}  // namespace

std::shared_ptr<pugi::xml_document> load_document(std::string const& path) {
    // A file that cannot be opened reads as empty text. Parsing then finds no document element, so
    // an unreadable file ends in the same exception as malformed XML.
    std::string const text = read_file(path);
    auto document = std::make_shared<pugi::xml_document>();
    pugi::xml_parse_result const result = document->load_string(text.c_str(), pugi::parse_default);
    if (result.status != pugi::status_ok) {
        log_error(format_t(translate("Failed to parse user settings '{1}' with error code: {2}")) %
                      to_valid_wstr(path) % std::to_wstring(static_cast<int>(result.status)),
                  "hspex_libs");
        throw exception_xml_error(translate("xml error exception"), 1);
    }
    return document;
}

std::shared_ptr<pugi::xml_document> load_document(std::filesystem::path const& path) {
    return load_document(path.string());
}

std::string node_to_string(pugi::xml_node const& node) {
    xml_string_writer writer;
    node.print(writer, "\t", pugi::format_indent, pugi::encoding_auto, 0);
    return writer.result;
}

namespace impl {

// Describes a node for log messages by the first thing that tells it apart: its name, then its
// attributes, children, later siblings and parent. Attributes id="a" and value="b" on a node
// without a name give "attributes: id:a;value:b".
std::string identify_node(pugi::xpath_node const& xpath_node) {
    pugi::xml_node const node = xpath_node.node();
    if (!std::string_view(node.name()).empty()) return std::string("name: ") + node.name();

    std::string attributes;
    for (pugi::xml_attribute const attribute : node.attributes()) {
        if (std::string_view(attribute.name()).empty()) continue;
        if (!attributes.empty()) attributes += ";";
        attributes += std::string(attribute.name()) + ":" + attribute.value();
    }
    if (!attributes.empty()) return "attributes: " + attributes;

    std::string children;
    for (pugi::xml_node const child : node.children()) children += child.name();
    if (!children.empty()) return "children: " + children;

    std::string siblings;
    // Starts behind the node, so siblings in front of it do not show up in the text.
    for (pugi::xml_node sibling = node.next_sibling(); sibling; sibling = sibling.next_sibling())
        siblings += sibling.name();
    if (!siblings.empty()) return "siblings: " + siblings;

    if (node.parent() && !std::string_view(node.parent().name()).empty())
        return std::string("parent: ") + node.parent().name();
    return "unknown node";
}

}  // namespace impl

bool is_property_node(pugi::xpath_node const& node) {
    // Only the presence of both attributes counts; a property with an empty value still passes.
    return node.node().attribute(literals::pugixml::id_string) &&
           node.node().attribute(literals::pugixml::value_string);
}

// Reports a mismatch in the debug log and through the result, and leaves it to the caller to stop.
bool enforce_property_node(pugi::xpath_node const& node, std::string context) {
    bool const is_property = is_property_node(node);
    if (!is_property) log_debug(context + ": not a property node (" + impl::identify_node(node) + ")");
    return is_property;
}

pugi::xpath_node property_by_id(pugi::xpath_node const& parent, std::string const& id) {
    return pugi_node_get_property(parent.node(), id);
}

pugi::xpath_node pugi_node_get_property(pugi::xml_node const& parent, std::string const& id) {
    pugi::xml_node const found = child_by_id(parent, literals::pugixml::property_string, id.c_str());
    return found ? pugi::xpath_node(found) : pugi::xpath_node();
}

property_node::property_node(pugi::xpath_node const& node) : node(node) {}

property_node::property_node(pugi::xpath_node const& parent, std::string const& id)
    : node(property_by_id(parent, id)) {}

pugi::xpath_node property_node::get_node() const { return node; }

pugi::xml_attribute property_node::get_id_attribute() const {
    return node.node().attribute(literals::pugixml::id_string);
}

pugi::xml_attribute property_node::get_value_attribute() const {
    return node.node().attribute(literals::pugixml::value_string);
}

// Changes the destination in place and leaves the source as it was; where both hold the same
// thing, the source wins. With a property of id "a" and value "1" in the destination, a source
// property "a" of value "2" changes the value to "2", while a source property "b" is appended.
void merge_node_tree(pugi::xml_node& destination, pugi::xml_node source) {
    for (pugi::xml_node const child : source.children()) {
        pugi::xml_attribute const id = child.attribute(literals::pugixml::id_string);
        pugi::xml_node partner;
        // An element with an id needs a partner of the same name and id; one without an id takes
        // the first child of its name. Text and other non-element nodes get no partner and are
        // therefore appended.
        if (child.type() == pugi::node_element)
            partner = id ? child_by_id(destination, child.name(), id.value()) : destination.child(child.name());

        if (partner && std::string_view(partner.name()) == "mark" && id) {
            // A placeholder: the source's children take its place.
            pugi::xml_node parent = partner.parent();
            // Inserting each copy before the placeholder keeps the source order. The placeholder
            // is the anchor for these insertions, so it can go only after the last of them.
            for (pugi::xml_node const replacement : child.children()) parent.insert_copy_before(replacement, partner);
            parent.remove_child(partner);
            continue;
        }
        if (!partner) {
            destination.append_copy(child);
            continue;
        }
        // Attributes that only the destination has are kept.
        for (pugi::xml_attribute const attribute : child.attributes()) {
            pugi::xml_attribute target = partner.attribute(attribute.name());
            if (!target) target = partner.append_attribute(attribute.name());
            target.set_value(attribute.value());
        }
        // The partner is a handle into the destination document, so the deeper merge changes that
        // document directly.
        merge_node_tree(partner, child);
    }
}

namespace detail {
void raise_unreadable_attribute() {
    log_debug("vexlar::pugixml::evaluate_attribute(..) received empty attribute");
    throw exception_xml_error(translate("xml error exception"), 1);
}
}  // namespace detail

}  // namespace pugixml
}  // namespace vexlar::common
