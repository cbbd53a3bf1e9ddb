#pragma once
// A user plug-in: a document text checked against the plug-in schema and the engine version and built into
// its evaluation tree, which then renders cubes on request. The document is outside input: its size and
// element nesting are bounded before it is parsed and validated, and validation fetches nothing it names.
// One pass at a time per object; objects may be built on any thread.
#include "vexlar/data/Cube.h"
#include "vexlar/data/ForeignDelete.h"
#include "vexlar/userplugin/output.hpp"

#include <pugixml.hpp>

#include <memory>
#include <string>

namespace vexlar::userplugin {

template <class I>
class AlgorithmTree;

template <class I>
class Userplugin;

// I: the element type of the display images; only 8-bit images exist.
template <>
class Userplugin<unsigned char> : public data::ForeignDelete {
public:
    // Loads the document or throws: exception_invalid_argument "Could not load user plug-in." for a text
    // that is too long or not well-formed, and whatever load_from_node throws.
    explicit Userplugin(std::string const& text);
    ~Userplugin() override;
    Userplugin(Userplugin const&) = delete;
    Userplugin& operator=(Userplugin const&) = delete;

    // Checks and builds from the document's root: exception_parse_error "User plug-in does not comply with
    // schema definition." for nesting too deep or a document the schema refuses, "User plug-in has malformed
    // XML." for a required engine version of fewer than three parts; exception_incompatible_version "version
    // incompatible" for a version above the engine's, after logging it; the nodes' own exceptions.
    void load_from_node(pugi::xml_node const& root);

    // "3.2.0".
    static std::string getEngineVersion();
    // The tree's text, as logged when the plug-in was loaded.
    std::string to_string() const;
    // One pass of the tree over `cube` (AlgorithmTree::evaluate).
    return_t evaluate(data::Cube const* cube) const;

    // The configuration's `name`, a plain name by the schema; the view exporter names files after it.
    std::string name;

private:
    std::shared_ptr<AlgorithmTree<unsigned char>> tree;
};

}  // namespace vexlar::userplugin
