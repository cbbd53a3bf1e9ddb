#pragma once
// Memory reused by Measurement::dump from one measurement to the next.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <flatbuffers/flatbuffers.h>

namespace vexlar::data {

namespace detail {
class deferred_arrays;
}

// The builder of the tree and room for the compressed form. The room grows without zero-fill (only what is
// written is ever touched) and never shrinks.
struct dump_memory {
    flatbuffers::FlatBufferBuilder builder;
    std::unique_ptr<char[]> room;
    std::size_t room_size = 0;
    // Left by Measurement::dump_deferred for a measurement stored compressed: the finished tree in `builder` and
    // the arrays it leaves out (null otherwise), until one of the compressions below has made its bytes.
    std::shared_ptr<detail::deferred_arrays> deferred;
    std::span<std::uint8_t const> tree;

    // At least `size` bytes of room; earlier contents are not kept when it grows.
    char* room_for(std::size_t size) {
        if (size > room_size) {
            room = std::make_unique_for_overwrite<char[]>(size);
            room_size = size;
        }
        return room.get();
    }

    // The most bytes the compressed form of the deferred tree can take.
    std::size_t deferred_bound() const;
    // The compressed form of the deferred tree (the bytes Measurement::dump gives), made in the room; valid
    // until the memory is used again. The arrays are let go.
    std::string_view compress_deferred();
    // The same bytes handed to `put` in order, in pieces made in the room that stay in the caches
    // (`piece_bytes`); their length. The arrays are let go.
    static constexpr std::size_t piece_bytes = std::size_t{256} << 10;
    std::size_t compress_deferred(std::function<void(std::string_view)> const& put);
};

}  // namespace vexlar::data
