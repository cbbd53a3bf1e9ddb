/*
 * Turns the text of a user plug-in into a tree that can be evaluated on cubes. The constructor
 * parses the XML and hands its first node to load_from_node, which checks nesting depth, schema
 * and required engine version, in this order, before it builds the tree. A failed check ends in an
 * exception, so a constructed object has its tree, and to_string and evaluate use it without a
 * test.
 */
#include "vexlar/userplugin/userplugin.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/xml_validator.hpp"
#include "vexlar/userplugin/algorithm_tree.hpp"
#include "vexlar/userplugin/document_limits.hpp"
#include "vexlar/userplugin/engine_version.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>

namespace vexlar::userplugin {
namespace {

// Made at the first load and shared by all; a failed creation is tried again by the next load. The validator
// runs one validation at a time.
common::xml_validator const& plugin_validator() {
    static threads::immortal<common::xml_validator const> const validator(
        std::vector<common::xml_validator::mem_schema_t>{{common::get_embedded_ressource__userplugin_xsd(),
                                                          common::get_embedded_ressource__userplugin_xsd_len(),
                                                          "userplugin"}});
    return *validator;
}

// The deepest element nesting at and below `root` (the root at level 1), walked without recursion and
// stopping as soon as it passes `limit`.
std::size_t element_depth(pugi::xml_node const& root, std::size_t limit) {
    // A null node yields 0, which passes the depth limit; the schema check is the next to see it.
    if (!root) return 0;
    std::size_t depth = 1;
    std::size_t deepest = 1;
    // Goes down to the first child, else on to the next sibling of the node or of its nearest
    // ancestor that has one. For a root holding b and c, with d inside c, depth runs 1, 2, 2, 3
    // and the result is 3.
    for (auto node = root; deepest <= limit;) {
        if (auto const child = node.first_child()) {
            node = child;
            ++depth;
        } else {
            // The climb ends at the root, so siblings of the root are not visited.
            while (node != root && !node.next_sibling()) {
                node = node.parent();
                --depth;
            }
            if (node == root) break;
            node = node.next_sibling();
        }
        // Text is visited one level below its element but does not count: an element holding just
        // text has depth 1.
        if (node.type() == pugi::node_element) deepest = std::max(deepest, depth);
    }
    return deepest;
}

// The leading decimal digits of `text` (0 without any), saturated.
unsigned long leading_number(std::string_view text) {
    unsigned long number = 0;
    for (char const digit : text) {
        // The cast keeps negative char values out of isdigit, for which they are undefined.
        if (std::isdigit(static_cast<unsigned char>(digit)) == 0) break;
        unsigned long const next = number * 10 + static_cast<unsigned long>(digit - '0');
        // Dividing back reveals an overflow, because a wrapped product no longer gives the old
        // number. Once at the maximum, further digits leave it there.
        number = next / 10 == number ? next : std::numeric_limits<unsigned long>::max();
    }
    return number;
}

// Raised for a required version with fewer than two dots, such as "2.3".
[[noreturn]] void refuse_malformed() {
    throw common::exception_parse_error(translate("User plug-in has malformed XML."), 1);
}

// Refuses, after logging why, a document that needs a newer engine.
void check_engine_version(std::string const& required) {
    auto const first = required.find('.');
    if (first == std::string::npos) refuse_malformed();
    auto const second = required.find('.', first + 1);
    if (second == std::string::npos) refuse_malformed();
    // Each part ends at its first non-digit, so "2.3.0-beta" reads as 2, 3 and 0.
    unsigned long const major = leading_number(required);
    unsigned long const minor = leading_number(std::string_view(required).substr(first + 1));
    unsigned long const patch = leading_number(std::string_view(required).substr(second + 1));
    bool const same_minor = major == engine_version::major && minor == engine_version::minor;
    // Compares major, then minor, then patch. An engine 2.3.1 would accept 2.2.9 and 2.3.1 but
    // refuse 2.3.2 and 3.0.0.
    if (major < engine_version::major || (major == engine_version::major && minor < engine_version::minor) ||
        (same_minor && patch <= engine_version::patch))
        return;
    if (same_minor)
        log_error(format_t(translate("User plug-in appears to require a newer engine version ({1}) than installed. "
                                     "Update software to resolve this issue.")) %
                      to_valid_wstr(required),
                  "hspex_libs");
    log_error(format_t(translate("Unsupported user plug-in engine version. Current engine version is: {1}.")) %
                  to_wstr(engine_version::text()),
              "hspex_libs");
    throw common::exception_incompatible_version(translate("version incompatible"), 1);
}

}  // namespace

Userplugin<unsigned char>::Userplugin(std::string const& text) {
    // Checked before parsing, so an oversized text costs no document.
    if (text.size() > document_limits::max_text_bytes) {
        log_error(format_t(translate("User plug-in text is larger than {1} bytes.")) % document_limits::max_text_bytes,
                  "hspex_libs");
        throw common::exception_invalid_argument(translate("Could not load user plug-in."), 1);
    }
    // Lives until the constructor returns, so the tree must take what it needs from the nodes
    // while it is built.
    pugi::xml_document document;
    if (!document.load_string(text.c_str()))
        throw common::exception_invalid_argument(translate("Could not load user plug-in."), 1);
    load_from_node(document.first_child());
    log_debug(to_string());
}

Userplugin<unsigned char>::~Userplugin() = default;

void Userplugin<unsigned char>::load_from_node(pugi::xml_node const& root) {
    // Has to come before the tree is built, since that recurses with the nesting of the elements.
    if (element_depth(root, document_limits::max_element_depth) > document_limits::max_element_depth) {
        log_error(format_t(translate("User plug-in elements nest deeper than {1} levels.")) %
                      document_limits::max_element_depth,
                  "hspex_libs");
        throw common::exception_parse_error(translate("User plug-in does not comply with schema definition."), 1);
    }
    if (!plugin_validator().testNode(root))
        throw common::exception_parse_error(translate("User plug-in does not comply with schema definition."), 1);
    // Element names are matched literally: a document with prefixed names has no configuration here.
    auto const configuration = root.child("configuration");
    name = configuration.attribute("name").as_string();
    // Stands before the tree, so a plug-in for a newer engine fails with the version error and not
    // over an element unknown here.
    check_engine_version(configuration.attribute("required_engine_version").as_string());
    tree = std::make_shared<AlgorithmTree<unsigned char>>(configuration);
}

std::string Userplugin<unsigned char>::getEngineVersion() { return engine_version::text(); }

std::string Userplugin<unsigned char>::to_string() const { return tree->to_string(); }

// A null cube is passed on as it is; the tree refuses it with an exception.
return_t Userplugin<unsigned char>::evaluate(data::Cube const* cube) const { return tree->evaluate(cube); }

}  // namespace vexlar::userplugin
