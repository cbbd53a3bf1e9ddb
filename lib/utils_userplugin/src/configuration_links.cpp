/*
 * Looks up the elements that a user plug-in's configuration refers to by id, and parses spectra
 * written as text.
 */
#include "vexlar/userplugin/configuration_links.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

#include <algorithm>
#include <limits>
#include <locale>
#include <sstream>

namespace vexlar::userplugin {

pugi::xml_node linked_element(pugi::xml_node const& configuration, char const* kind, std::string const& id) {
    // The id as a variable, so that quotes in it cannot change the query.
    pugi::xpath_variable_set variables;
    // The set must outlive the query, which reads the variable when it is evaluated.
    variables.set("id", id.c_str());
    pugi::xpath_query const query((std::string(kind) + "[@id = $id]").c_str(), &variables);
    return configuration.select_node(query).node();
}

pugi::xml_node typed_input(pugi::xml_node const& configuration, pugi::xml_node const& element, std::string_view owner,
                           char const* attribute, char const* type) {
    pugi::xml_node const input = linked_input(configuration, element.attribute(attribute).value());
    // pugixml returns an empty string for an absent attribute, so an input without a type is
    // refused too.
    if (std::string_view(input.attribute("type").value()) != type)
        throw common::exception_xml_error(
            translate("Error while parsing user plug-in " + std::string(owner) + ", input linked to '" + attribute +
                      "' must be of type '" + type + "'."),
            1);
    return input;
}

std::vector<float> spectrum_of(std::string const& text) {
    std::vector<float> values;
    std::istringstream items(text);
    std::string item;
    // Each item yields one value, so positions are kept: "1;;2" gives 1, 0, 2. A final semicolon
    // adds nothing, and empty text gives an empty vector.
    while (std::getline(items, item, ';')) {
        std::istringstream number(item);
        number.imbue(std::locale::classic());
        double read = 0.0;
        number >> read;  // a failed read leaves 0, an overflowing one the double's limit
        // The clamp keeps the conversion to float in range: 1e39 becomes the largest float.
        double const limit = std::numeric_limits<float>::max();
        values.push_back(static_cast<float>(std::clamp(read, -limit, limit)));
    }
    return values;
}

}  // namespace vexlar::userplugin
