#pragma once
// Memory reused by Measurement::dump from one measurement to the next.
#include <cstddef>
#include <memory>

#include <flatbuffers/flatbuffers.h>

namespace vexlar::data {

// The builder of the tree and room for the compressed form. The room grows without zero-fill (only what is
// written is ever touched) and never shrinks.
struct dump_memory {
    flatbuffers::FlatBufferBuilder builder;
    std::unique_ptr<char[]> room;
    std::size_t room_size = 0;

    // At least `size` bytes of room; earlier contents are not kept when it grows.
    char* room_for(std::size_t size) {
        if (size > room_size) {
            room = std::make_unique_for_overwrite<char[]>(size);
            room_size = size;
        }
        return room.get();
    }
};

}  // namespace vexlar::data
