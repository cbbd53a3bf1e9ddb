#pragma once
// A generated calibration parsed for the tests (needs pugixml): the chunk node (first child) of a product property.
#include "hspex_test/baltora_calibration.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <pugixml.hpp>

namespace hspex_test::baltora {

class product_document {
public:
    explicit product_document(std::string const& xml) {
        if (!document.load_string(xml.c_str())) throw std::runtime_error("generated XML does not parse");
    }
    explicit product_document(geometry const& g) : product_document(init_xml(g)) {}

    pugi::xml_node product() const { return document.child("configuration").child("product"); }
    pugi::xml_node chunk(char const* id) const {
        return product().find_child_by_attribute("property", "id", id).first_child();
    }

private:
    pugi::xml_document document;
};

// A property holding `text` as its chunk.
inline pugi::xml_node chunk_node(pugi::xml_document& document, std::string const& text) {
    pugi::xml_node text_node = document.append_child("property").append_child(pugi::node_pcdata);
    text_node.set_value(text.c_str());
    return text_node;
}

// A directory of the test's own, removed with everything in it.
struct scratch_directory {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("hspex_models_" + std::to_string(::getpid()));
    scratch_directory() { std::filesystem::create_directories(path); }
    ~scratch_directory() { std::filesystem::remove_all(path); }
};

}  // namespace hspex_test::baltora
