/*
 * Collects id and value pairs in four ordered lists and turns them into XML text only when asked.
 * The chained setters share one replace-or-remove step on a list picked by index; `parse` loads
 * the text that `xml` builds from the current lists, so later changes need another parse. Ids and
 * values go into the text unescaped, so callers pass them already escaped for XML.
 */
#pragma once
// A device element of a calibration, built item by item for the drivers' device-state tests: attributes and
// properties of the device element and of its `node` child. Setting an item replaces it; nullopt removes it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace hspex_test {

class device_element {
public:
    using items = std::vector<std::pair<std::string, std::string>>;

    device_element(items device_attributes, items device_properties, items node_attributes, items node_properties,
                   std::string channel)
        : lists{std::move(device_attributes), std::move(device_properties), std::move(node_attributes),
                std::move(node_properties)},
          channel(std::move(channel)) {}

    device_element& device_attribute(std::string const& id, std::optional<std::string> value) {
        return set(0, id, value);
    }
    device_element& device(std::string const& id, std::optional<std::string> value) { return set(1, id, value); }
    device_element& node_attribute(std::string const& id, std::optional<std::string> value) {
        return set(2, id, value);
    }
    device_element& node(std::string const& id, std::optional<std::string> value) { return set(3, id, value); }
    device_element& without_node() {
        // The node's lists are kept and can still be set, but `xml` then leaves out the node
        // together with its channel.
        with_node = false;
        return *this;
    }

    // The element, parsed; valid while `document` lives.
    pugi::xml_node parse(pugi::xml_document& document) const {
        document.load_string(xml().c_str());
        return document.document_element();
    }

    std::string xml() const {
        std::string text = "<device" + attributes(lists[0]) + ">" + properties(lists[1]);
        if (with_node) {
            text += "<node" + attributes(lists[2]) + ">";
            if (!channel.empty()) text += "<channel id=\"" + channel + "\"/>";
            text += properties(lists[3]) + "</node>";
        }
        return text + "</device>";
    }

private:
    device_element& set(std::size_t list, std::string const& id, std::optional<std::string> const& value) {
        // Erasing first keeps an id from appearing twice, but a replaced item moves to the end:
        // setting a in {a, b} gives {b, a}. Removing an absent id changes nothing.
        std::erase_if(lists[list], [&](auto const& item) { return item.first == id; });
        if (value) lists[list].emplace_back(id, *value);
        return *this;
    }

    static std::string attributes(items const& list) {
        std::string text;
        for (auto const& [id, value] : list) text += " " + id + "=\"" + value + "\"";
        return text;
    }

    static std::string properties(items const& list) {
        std::string text;
        for (auto const& [id, value] : list) text += "<property id=\"" + id + "\" value=\"" + value + "\"/>";
        return text;
    }

    // The constructor, the setters and `xml` rely on the same indices: 0 device attributes, 1
    // device properties, 2 node attributes, 3 node properties.
    items lists[4];
    std::string channel;
    bool with_node = true;
};

}  // namespace hspex_test
