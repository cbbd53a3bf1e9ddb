#pragma once
// The operations that add a frame to every shot (a virtual frame) and remove one from it (a frame deletion).
#include "vexlar/computation/preproc_operation.hpp"

#include <cstdint>
#include <string>

namespace pugi {
class xml_node;
}

namespace vexlar::computation::preprocessing {

// Inserts a new one-channel height × width frame of T (unsigned char, unsigned short or float) under its id,
// unless the shot already holds that id.
template <class T>
class CreateVirtualFrame : public IPreprocOperation {
public:
    // Reads the `virtual_frame` element (all but `datatype`, which chose T). A width or height of 0 (absent or
    // unreadable) or a size in bytes beyond the address range raises exception_xml_error.
    explicit CreateVirtualFrame(pugi::xml_node const& element);

    void apply(data::shot_data_map& shot) const override;
    std::string getName() const override { return "virtual_frame"; }
    std::string toString() const override;

private:
    std::string id;
    std::uint64_t height = 0;
    std::uint64_t width = 0;
    bool initialize = true;
    bool allowFragmentation = false;
};

// Removes an id with all its items; the setting "overwrite_raw_frame_deletion" (read at the first deletion
// of the process) keeps the frames of deletions that allow it.
class DeleteFrame : public IPreprocOperation {
public:
    // Reads the `delete_frame` element; a missing `id` raises exception_xml_error.
    explicit DeleteFrame(pugi::xml_node const& element);

    void apply(data::shot_data_map& shot) const override;
    std::string getName() const override { return "delete_frame"; }
    std::string toString() const override;

private:
    std::string id;
    bool allow_overwrite = true;
};

}  // namespace vexlar::computation::preprocessing
