#pragma once
// The one place where the names of calculation elements become nodes.
#include "vexlar/userplugin/expression.hpp"

#include <pugixml.hpp>

#include <memory>

namespace vexlar::userplugin {

// Builds the node of the calculation element `node` (a null node when its position is empty) by its exact,
// case-sensitive name. `configuration` (the plug-in's configuration element, where variables find their
// inputs and evaluates) and `storage` (the tree's named results) are handed on to the node. A name the engine
// does not know is refused with exception_xml_error; "classifier" logs that classifiers are disabled and is
// refused as an unknown classification engine.
template <class R, class T>
std::unique_ptr<expression_interface<R, T>> expression_factory(
    pugi::xml_node const& configuration, pugi::xml_node const& node,
    typename expression_interface<R, T>::storage_type& storage);

#define HSPEX_USERPLUGIN_FACTORY(T)                                                               \
    extern template std::unique_ptr<expression_interface<float, T>> expression_factory<float, T>( \
        pugi::xml_node const&, pugi::xml_node const&, expression_interface<float, T>::storage_type&);
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_FACTORY)
#undef HSPEX_USERPLUGIN_FACTORY

}  // namespace vexlar::userplugin
