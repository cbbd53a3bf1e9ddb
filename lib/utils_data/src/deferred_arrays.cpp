/*
 * Compresses a finished flatbuffer with snappy while some of its arrays still lie outside it, in
 * memory that their owners keep alive. A scope makes one deferred_arrays the target for one
 * builder on the current thread, active_for finds that target again, and defer records an array in
 * it. compress sorts the recorded arrays by offset and feeds snappy from the buffer and the arrays
 * in turn, either into one output block or through a gathering buffer to a callback. dump_memory
 * runs this on its tree and drops the deferred arrays once the compression has succeeded.
 */
#include "deferred_arrays.hpp"

#include "vexlar/data/dump_memory.hpp"

#include <algorithm>
#include <cstring>

#include <snappy-sinksource.h>
#include <snappy.h>

namespace vexlar::data::detail {
namespace {

thread_local deferred_arrays::scope* innermost = nullptr;

// The buffer's bytes in order, each deferred array read from its own memory.
class pieces_source : public snappy::Source {
public:
    struct piece {
        std::size_t offset;
        char const* data;
        std::size_t size;
    };

    // `pieces` ordered by offset, none empty, none overlapping.
    pieces_source(char const* bytes, std::size_t size, std::vector<piece> pieces)
        : bytes(bytes), size(size), pieces(std::move(pieces)) {}

    std::size_t Available() const override { return size - position; }

    // Returns the longest run that lies in one memory. With size 100 and one array of 20 bytes at
    // offset 40, position 0 gives 40 buffer bytes, position 40 the 20 array bytes, and position 60
    // the last 40 from the buffer. The reserved room in the buffer is never handed out. `next`
    // only moves forward, which suffices because the position never goes back.
    char const* Peek(std::size_t* length) override {
        while (next < pieces.size() && pieces[next].offset + pieces[next].size <= position) ++next;
        if (next < pieces.size() && position >= pieces[next].offset) {
            *length = pieces[next].offset + pieces[next].size - position;
            return pieces[next].data + (position - pieces[next].offset);
        }
        *length = (next < pieces.size() ? pieces[next].offset : size) - position;
        return bytes + position;
    }

    void Skip(std::size_t n) override { position += n; }

private:
    char const* bytes;
    std::size_t size;
    std::vector<piece> pieces;
    std::size_t position = 0;
    std::size_t next = 0;
};

// Snappy's output gathered in `piece`, handed on whenever the next block might not fit. Snappy asks for room
// for every block first, so its output is written in place.
class piece_sink : public snappy::Sink {
public:
    piece_sink(char* piece, std::size_t size, std::function<void(std::string_view)> const& put)
        : piece(piece), size(size), put(put) {}

    char* GetAppendBuffer(std::size_t length, char* scratch) override {
        // With size 100, used 70 and length 50, the 70 bytes are handed on first and the block
        // then starts at the front of `piece`. A block larger than the whole piece goes to
        // snappy's own scratch memory instead.
        if (used + length > size) hand_on();
        return length <= size ? piece + used : scratch;
    }

    void Append(char const* bytes, std::size_t n) override {
        // The block was written in place, so only the count moves.
        if (bytes == piece + used) {
            used += n;
            return;
        }
        if (used + n > size) hand_on();
        // Here `used` is 0, since the line above has just handed on what was gathered; passing the
        // bytes straight to `put` therefore keeps their order.
        if (n > size) {
            put({bytes, n});
            return;
        }
        std::memcpy(piece + used, bytes, n);
        used += n;
    }

    void hand_on() {
        if (used != 0) put({piece, used});
        used = 0;
    }

private:
    char* piece;
    std::size_t size;
    std::function<void(std::string_view)> const& put;
    std::size_t used = 0;
};

}  // namespace

deferred_arrays::scope::scope(flatbuffers::FlatBufferBuilder const& builder, deferred_arrays& into)
    : builder(&builder), into(&into), outer(innermost) {
    // The previous scope is kept in `outer` and put back by the destructor, so scopes must end on
    // the thread that made them, in reverse order.
    innermost = this;
}

deferred_arrays::scope::~scope() { innermost = outer; }

deferred_arrays* deferred_arrays::active_for(flatbuffers::FlatBufferBuilder const& builder) {
    return innermost != nullptr && innermost->builder == &builder ? innermost->into : nullptr;
}

void deferred_arrays::defer(std::size_t from_end, std::shared_ptr<void const> owner, void const* data,
                            std::size_t size) {
    // A FlatBufferBuilder grows from the back to the front, so the distance from the end stays
    // valid while more is built. Empty arrays are dropped because pieces_source requires pieces
    // that are not empty.
    if (size != 0) pieces.push_back({from_end, std::move(owner), static_cast<char const*>(data), size});
}

namespace {

template <class Piece>
pieces_source source_of(std::uint8_t const* bytes, std::size_t size, std::vector<Piece> const& pieces) {
    std::vector<pieces_source::piece> ordered;
    ordered.reserve(pieces.size());
    // The distance from the end becomes an offset from the start: with size 1000, from_end 300
    // gives 700. Only pointers are copied, so the deferred arrays with their owners must outlive
    // the source.
    for (auto const& deferred : pieces) ordered.push_back({size - deferred.from_end, deferred.data, deferred.size});
    std::ranges::sort(ordered, {}, &pieces_source::piece::offset);
    return pieces_source(reinterpret_cast<char const*>(bytes), size, std::move(ordered));
}

}  // namespace

std::size_t deferred_arrays::compress(std::uint8_t const* bytes, std::size_t size, char* output) const {
    auto source = source_of(bytes, size, pieces);
    snappy::UncheckedByteArraySink sink(output);
    return snappy::Compress(&source, &sink);
}

std::size_t deferred_arrays::compress(std::uint8_t const* bytes, std::size_t size, char* piece, std::size_t piece_size,
                                      std::function<void(std::string_view)> const& put) const {
    auto source = source_of(bytes, size, pieces);
    piece_sink sink(piece, piece_size, put);
    std::size_t const length = snappy::Compress(&source, &sink);
    // The sink hands on only when room runs out, so the last bytes still wait in `piece` here.
    sink.hand_on();
    return length;
}

}  // namespace vexlar::data::detail

namespace vexlar::data {

std::size_t dump_memory::deferred_bound() const { return snappy::MaxCompressedLength(tree.size()); }

std::string_view dump_memory::compress_deferred() {
    char* const output = room_for(deferred_bound());
    std::string_view const made(output, deferred->compress(tree.data(), tree.size(), output));
    // Releases the owners of the arrays; the view stays usable because it points into the output,
    // not into them.
    deferred.reset();
    return made;
}

std::size_t dump_memory::compress_deferred(std::function<void(std::string_view)> const& put) {
    std::size_t const length = deferred->compress(tree.data(), tree.size(), room_for(piece_bytes), piece_bytes, put);
    deferred.reset();
    return length;
}

}  // namespace vexlar::data
