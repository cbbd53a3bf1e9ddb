#pragma once
// A calculation element and the node the factory builds from it, under a configuration holding some inputs.
#include "vexlar/userplugin/expression_factory.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include <pugixml.hpp>

namespace vexlar::userplugin::test {

template <class T = std::uint16_t>
struct built_node {
    built_node(std::string const& element, std::string const& inputs) {
        document.load_string(("<configuration>" + inputs + "</configuration>").c_str());
        calculation.load_string(element.c_str());
        node = expression_factory<float, T>(document.child("configuration"), calculation.first_child(), storage);
    }
    pugi::xml_document document;
    pugi::xml_document calculation;
    typename expression_interface<float, T>::storage_type storage;
    std::unique_ptr<expression_interface<float, T>> node;
};

}  // namespace vexlar::userplugin::test
