#pragma once
// The preprocessing that a calibration prescribes for the frames of every shot.
#include "vexlar/data/IData.h"

#include <memory>
#include <string>

namespace pugi {
class xml_node;
}

namespace vexlar::computation::preprocessing {

// Built once from a calibration's `preprocessor` element and immutable afterwards: several threads may apply
// it to their own shots at the same time.
class Preprocessor {
public:
    // The kinds of operation, in the order in which they are applied.
    enum PreprocessingOperations { virtual_frame = 1, copy_frame = 2, delete_frame = 3 };

    // Reads the element's children in document order, one operation each; a child of another name, or a
    // `virtual_frame` of an unknown `datatype`, is skipped with a warning. What reading an operation's element
    // raises passes on (exception_xml_error for a missing required attribute or an unusable frame size).
    explicit Preprocessor(pugi::xml_node const& element);
    ~Preprocessor();

    // Runs the operations of each kind at the same time on the global thread pool, kind after kind; copies
    // that depend on each other (one reads a frame another writes, or both write one frame) run one after
    // another in document order. Returns when all have ended, raising the first error of a kind once every
    // operation of that kind has returned; the later kinds are then skipped. Adds the steps
    // "enter_Preprocessing" and "leave_Preprocessing" to the shot's profiling item when it has one.
    void apply(data::shot_data_map& shot) const;

    // "Preprocessing Steps:" and one line per operation, kind after kind.
    std::string toString() const;

private:
    struct pimpl;
    std::unique_ptr<pimpl const> impl;
};

}  // namespace vexlar::computation::preprocessing
