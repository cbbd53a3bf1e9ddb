#pragma once
// Arrays left out of a flatbuffer while it is built: the builder reserves their room, and the compressor reads
// them from the arrays' own memory, so that a compressed measurement reads each array once and copies none.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace vexlar::data::detail {

// While alive, arrays written into `builder` on this thread leave their room uninitialised and are kept as
// pointers, with their owners. Scopes on one thread nest; only the innermost one defers.
class deferred_arrays {
public:
    explicit deferred_arrays(flatbuffers::FlatBufferBuilder const& builder);
    ~deferred_arrays();
    deferred_arrays(deferred_arrays const&) = delete;
    deferred_arrays& operator=(deferred_arrays const&) = delete;

    // The scope deferring the arrays of `builder` on this thread, or null.
    static deferred_arrays* active_for(flatbuffers::FlatBufferBuilder const& builder);
    // `size` bytes at `data`, which `owner` keeps, belong `from_end` bytes before the end of the builder's buffer.
    void defer(std::size_t from_end, std::shared_ptr<void const> owner, void const* data, std::size_t size);
    // Snappy's form of the finished buffer (`size` bytes at `bytes`) with the arrays in their room, into
    // `output` of snappy::MaxCompressedLength(size) bytes; its length. The same bytes as snappy::RawCompress of
    // the filled buffer: snappy compresses blocks of fixed size, wherever their bytes come from.
    std::size_t compress(std::uint8_t const* bytes, std::size_t size, char* output);

private:
    struct piece {
        std::size_t from_end;
        std::shared_ptr<void const> owner;
        char const* data;
        std::size_t size;
    };

    flatbuffers::FlatBufferBuilder const* builder;
    deferred_arrays* outer;
    std::vector<piece> pieces;
};

}  // namespace vexlar::data::detail
