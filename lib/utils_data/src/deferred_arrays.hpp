#pragma once
// Arrays left out of a flatbuffer while it is built: the builder reserves their room, and the compressor reads
// them from the arrays' own memory, so that a compressed measurement reads each array once and copies none.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace vexlar::data::detail {

// The arrays left out of one finished buffer, with their owners; the buffer's bytes are the builder's.
class deferred_arrays {
public:
    // While alive, arrays written into `builder` on this thread leave their room uninitialised and are kept in
    // `into`. Scopes on one thread nest; only the innermost one defers.
    class scope {
    public:
        scope(flatbuffers::FlatBufferBuilder const& builder, deferred_arrays& into);
        ~scope();
        scope(scope const&) = delete;
        scope& operator=(scope const&) = delete;

    private:
        friend class deferred_arrays;
        flatbuffers::FlatBufferBuilder const* builder;
        deferred_arrays* into;
        scope* outer;
    };

    // Where the arrays of `builder` go on this thread, or null.
    static deferred_arrays* active_for(flatbuffers::FlatBufferBuilder const& builder);
    // `size` bytes at `data`, which `owner` keeps, belong `from_end` bytes before the end of the builder's buffer.
    void defer(std::size_t from_end, std::shared_ptr<void const> owner, void const* data, std::size_t size);

    // Snappy's form of the finished buffer (`size` bytes at `bytes`) with the arrays in their room, into
    // `output` of snappy::MaxCompressedLength(size) bytes; its length. The same bytes as snappy::RawCompress of
    // the filled buffer: snappy compresses blocks of fixed size, wherever their bytes come from.
    std::size_t compress(std::uint8_t const* bytes, std::size_t size, char* output) const;
    // The same bytes handed to `put` in order, in pieces gathered in `piece` of `piece_size` bytes; the
    // compressed length.
    std::size_t compress(std::uint8_t const* bytes, std::size_t size, char* piece, std::size_t piece_size,
                         std::function<void(std::string_view)> const& put) const;

private:
    struct piece {
        std::size_t from_end;
        std::shared_ptr<void const> owner;
        char const* data;
        std::size_t size;
    };

    std::vector<piece> pieces;
};

}  // namespace vexlar::data::detail
