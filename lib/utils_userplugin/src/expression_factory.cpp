/*
 * Turns one XML element of a user plug-in calculation into its expression node. expression_factory
 * compares the element's name with factory_table and calls the build function of the entry that
 * matches; constructors of nodes with operands call expression_factory again for their children,
 * so the tree is built recursively from the outermost element inwards. The configuration and the
 * storage are passed down by reference through these calls. A per-thread depth count, raised and
 * lowered by depth_guard, stops nesting beyond document_limits::max_node_depth, and a name missing
 * from the table ends in an XML error.
 */
#include "vexlar/userplugin/expression_factory.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/userplugin/correlator_node.hpp"
#include "vexlar/userplugin/document_limits.hpp"
#include "vexlar/userplugin/leaf_nodes.hpp"
#include "vexlar/userplugin/operator_node.hpp"
#include "vexlar/userplugin/range_node.hpp"
#include "vexlar/userplugin/select_node.hpp"
#include "vexlar/userplugin/single_operand_nodes.hpp"
#include "vexlar/userplugin/variable.hpp"
#include "vexlar/userplugin/zezuvevi_node.hpp"

#include <string>
#include <string_view>

namespace vexlar::userplugin {
namespace {

template <class R, class T>
using node_ptr = std::unique_ptr<expression_interface<R, T>>;
template <class R, class T>
using storage_of = typename expression_interface<R, T>::storage_type;

// The element's text as a double: C number syntax, 0 without text.
template <class R, class T>
node_ptr<R, T> make_value(pugi::xml_node const&, pugi::xml_node const& node, storage_of<R, T>&) {
    return std::make_unique<Value<R, T>>(rounded_to_float(node.text().as_double(0.0)));
}

// A node of class Node, built from its element.
template <class Node, class R, class T>
node_ptr<R, T> make_node(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_of<R, T>& storage) {
    return std::make_unique<Node>(configuration, node, storage);
}

template <class R, class T>
node_ptr<R, T> make_cube(pugi::xml_node const&, pugi::xml_node const&, storage_of<R, T>&) {
    return std::make_unique<CubeExpression<R, T>>();
}

// Keeps "classifier" in the table so that it fails with its own message: two warnings go to the
// log, then the throw ends the build, and no node is returned.
template <class R, class T>
node_ptr<R, T> refuse_classifier(pugi::xml_node const&, pugi::xml_node const&, storage_of<R, T>&) {
    log_warning(translate("USERPLUGIN_USE_CLASSIFIER_A disabled"), "hspex_libs");
    log_warning(translate("USERPLUGIN_USE_CLASSIFIER_B disabled"), "hspex_libs");
    throw common::exception_xml_error(translate("Unknown classification engine."), 1);
}

template <class R, class T>
struct factory_entry {
    std::string_view name;
    node_ptr<R, T> (*build)(pugi::xml_node const&, pugi::xml_node const&, storage_of<R, T>&);
};

// Every name a calculation position admits, in the order they are compared.
template <class R, class T>
constexpr factory_entry<R, T> factory_table[] = {
    {"value", make_value<R, T>},
    {"variable", make_node<Variable<R, T>, R, T>},
    {"operator", make_node<Operator<R, T>, R, T>},
    {"range", make_node<Range<R, T>, R, T>},
    {"count", make_node<Count<R, T>, R, T>},
    {"threshold", make_node<Threshold<R, T>, R, T>},
    {"accumulate", make_node<Accumulate<R, T>, R, T>},
    {"classifier", refuse_classifier<R, T>},
    {"correlation", make_node<Correlator<R, T>, R, T>},
    {"zezuvevi", make_node<ZezuVevi<R, T>, R, T>},
    {"rangemax", make_node<AutoValue<R, T>, R, T>},
    {"Eu", make_node<AutoValue<R, T>, R, T>},
    {"Ref100", make_node<AutoValue<R, T>, R, T>},
    {"select", make_node<Select<R, T>, R, T>},
    {"cube", make_cube<R, T>},
};

// How deep the calculation being built on this thread lies. Every node is built through the factory, and a
// named result's calculation inside the variable that first names it, so this counts chains of evaluates too.
thread_local std::size_t building_depth = 0;

// Holds one level of building_depth for as long as it lives. When the constructor throws, nothing
// has been added and the destructor does not run, so the count stays balanced. Copying is deleted
// because a copy would lower the count a second time.
class depth_guard {
public:
    depth_guard() {
        // Equality is enough, as the count moves by one at a time. With a limit of 3, say, nested
        // nodes build at counts 0, 1 and 2, and a fourth meets 3 and is refused.
        if (building_depth == document_limits::max_node_depth) {
            log_error(format_t(translate("User plug-in calculations nest deeper than {1} levels.")) %
                          document_limits::max_node_depth,
                      "hspex_libs");
            throw common::exception_xml_error(translate("Error while parsing user plug-in, invalid XML data."), 1);
        }
        ++building_depth;
    }
    ~depth_guard() { --building_depth; }
    depth_guard(depth_guard const&) = delete;
    depth_guard& operator=(depth_guard const&) = delete;
};

}  // namespace

template <class R, class T>
std::unique_ptr<expression_interface<R, T>> expression_factory(
    pugi::xml_node const& configuration, pugi::xml_node const& node,
    typename expression_interface<R, T>::storage_type& storage) {
    // Must be a named local: it has to outlive entry.build, whose constructors come back here for
    // their operands.
    depth_guard const depth;
    // A null node, which is what pugixml gives for a missing child, has an empty name, matches no
    // entry and so reaches the throw below.
    std::string_view const name = node.name();
    for (auto const& entry : factory_table<R, T>)
        if (entry.name == name) return entry.build(configuration, node, storage);
    throw common::exception_xml_error(translate("Error while parsing user plug-in, invalid XML data."), 1);
}

#define HSPEX_USERPLUGIN_FACTORY(T)                                                        \
    template std::unique_ptr<expression_interface<float, T>> expression_factory<float, T>( \
        pugi::xml_node const&, pugi::xml_node const&, expression_interface<float, T>::storage_type&);
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_FACTORY)

}  // namespace vexlar::userplugin
