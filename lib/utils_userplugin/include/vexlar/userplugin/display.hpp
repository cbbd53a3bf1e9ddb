#pragma once
// The displays of image outputs: each turns the results of its expressions into an 8-bit colour frame of the
// cube's columns × rows with red, green and blue adjacent per pixel. A display is evaluated by one thread at
// a time (an RGB display runs its channels on the "Userplugin" pool meanwhile) and holds no lock.
#include "vexlar/data/ForeignDelete.h"
#include "vexlar/userplugin/expression.hpp"
#include "vexlar/userplugin/configuration_links.hpp"
#include "vexlar/userplugin/expression_data.hpp"

#include <pugixml.hpp>

#include <memory>
#include <string>

namespace vexlar::userplugin {

// OutT: the frame's element type (uint8_t).
template <class OutT>
class GenDisplay : public data::ForeignDelete {
public:
    // Renders the pass's cube into the display's frame and returns it (not a copy: the next pass of the same
    // format rewrites it unless a view of it that left the tree is still held; a format change gives a new
    // frame and earlier holders keep the old one).
    virtual std::shared_ptr<ExpressionData<OutT>> evaluate(data::Cube const* cube, bool formatChanged) const = 0;
    // Passes the invalidation on to the display's expressions; the frame stays.
    virtual void invalidateBuffers() const = 0;
    // What the display's expressions read of the cube (see expression_interface); unless said, all of it.
    virtual void gather_cube_reads(cube_reads& reads) const { reads.whole = true; }
    virtual std::string to_string() const = 0;

protected:
    // The frame of this pass: a new one of the cube's columns × rows × 3, in the memory kind of the cube's
    // array, on a format change, while there is none yet or while a view of the previous one that left the
    // tree is still held; otherwise the previous one.
    std::shared_ptr<ExpressionData<OutT>> const& frame_for(data::Cube const* cube, bool formatChanged) const;

    mutable std::shared_ptr<ExpressionData<OutT>> result;
};

extern template class GenDisplay<uint8_t>;

}  // namespace vexlar::userplugin
