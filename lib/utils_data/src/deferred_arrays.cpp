#include "deferred_arrays.hpp"

#include <algorithm>

#include <snappy-sinksource.h>
#include <snappy.h>

namespace vexlar::data::detail {
namespace {

thread_local deferred_arrays* innermost = nullptr;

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

}  // namespace

deferred_arrays::deferred_arrays(flatbuffers::FlatBufferBuilder const& builder)
    : builder(&builder), outer(innermost) {
    innermost = this;
}

deferred_arrays::~deferred_arrays() { innermost = outer; }

deferred_arrays* deferred_arrays::active_for(flatbuffers::FlatBufferBuilder const& builder) {
    return innermost != nullptr && innermost->builder == &builder ? innermost : nullptr;
}

void deferred_arrays::defer(std::size_t from_end, std::shared_ptr<void const> owner, void const* data,
                            std::size_t size) {
    if (size != 0) pieces.push_back({from_end, std::move(owner), static_cast<char const*>(data), size});
}

std::size_t deferred_arrays::compress(std::uint8_t const* bytes, std::size_t size, char* output) {
    std::vector<pieces_source::piece> ordered;
    ordered.reserve(pieces.size());
    for (auto const& deferred : pieces) ordered.push_back({size - deferred.from_end, deferred.data, deferred.size});
    std::ranges::sort(ordered, {}, &pieces_source::piece::offset);
    pieces_source source(reinterpret_cast<char const*>(bytes), size, std::move(ordered));
    snappy::UncheckedByteArraySink sink(output);
    return snappy::Compress(&source, &sink);
}

}  // namespace vexlar::data::detail
