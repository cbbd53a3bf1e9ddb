/*
 * Supplies the helpers behind the GenericData template that do not depend on the element type, and
 * instantiates the template for the supported element types. The helpers cover size arithmetic,
 * writing array bytes into a FlatBuffer and wrapping memory as an OpenCV matrix.
 */
#include "vexlar/data/GenericData_impl.h"

#include "deferred_arrays.hpp"
#include "vexlar/common/settings_file.hpp"

namespace vexlar::data {
namespace detail {

// Multiplies with an overflow check at each step and returns no value on overflow: 100 x 200 x 3
// elements of 4 bytes give 240000.
std::optional<std::size_t> array_bytes(uint64_t rows, uint64_t columns, uint64_t channels, std::size_t element) {
    std::size_t bytes = element;
    for (uint64_t const extent : {rows, columns, channels})
        if (__builtin_mul_overflow(bytes, extent, &bytes)) return std::nullopt;
    return bytes;
}

// The setting is read at the first call and then kept for the life of the process, so later
// changes to it have no effect here.
bool file_compression() {
    static bool const compress = common::settings_file::instance("").get<bool>("file_compression", true);
    return compress;
}

void throw_invalid_layout() {
    throw common::exception_enum_not_handled(translate("Memory object created with invalid memory layout argument"), 1);
}

flatbuffers::Offset<flatbuffers::Vector<uint8_t>> write_blob(flatbuffers::FlatBufferBuilder& builder,
                                                             std::shared_ptr<IMemory> const& memory) {
    std::size_t const size = memory->get_size();
    uint8_t* room = nullptr;
    auto const vector = builder.CreateUninitializedVector(size, sizeof(uint8_t), &room);
    // A FlatBuffer grows downward and may be reallocated, so the place is recorded as a distance
    // from the buffer's end, which stays constant. With 100 bytes in use and the room starting 4
    // bytes in, that is 96.
    if (auto* deferred = deferred_arrays::active_for(builder))
        deferred->defer(builder.GetSize() - static_cast<std::size_t>(room - builder.GetCurrentBufferPointer()), memory,
                        memory->get_const(), size);
    else if (size != 0)
        std::memcpy(room, memory->get_const(), size);
    return flatbuffers::Offset<flatbuffers::Vector<uint8_t>>(vector);
}

// The matrix refers to the given memory without owning it, so the memory must outlive the matrix
// and its shallow copies. OpenCV counts rows and columns in int, hence the range check before the
// casts.
cv::Mat header(void* data, uint64_t rows, uint64_t columns, uint64_t channels, int depth) {
    constexpr uint64_t largest = std::numeric_limits<int>::max();
    constexpr uint64_t most_channels = 511;  // as get_mat_datatype allows
    if (channels < 1 || channels > most_channels || rows > largest || columns > largest)
        throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    return cv::Mat(static_cast<int>(rows), static_cast<int>(columns), CV_MAKETYPE(depth, static_cast<int>(channels)),
                   data);
}

}  // namespace detail

// Each element type gets a mutable and a read-only array class. A type missing from the list below
// would not link where only the template's declarations are visible.
#define HSPEX_GENERIC_DATA_INSTANCES(type) \
    template class GenericData<type>;      \
    template class GenericData<type const>;

HSPEX_GENERIC_DATA_INSTANCES(uint8_t)
HSPEX_GENERIC_DATA_INSTANCES(uint16_t)
HSPEX_GENERIC_DATA_INSTANCES(uint32_t)
HSPEX_GENERIC_DATA_INSTANCES(uint64_t)
HSPEX_GENERIC_DATA_INSTANCES(int8_t)
HSPEX_GENERIC_DATA_INSTANCES(int16_t)
HSPEX_GENERIC_DATA_INSTANCES(int32_t)
HSPEX_GENERIC_DATA_INSTANCES(int64_t)
HSPEX_GENERIC_DATA_INSTANCES(float)
HSPEX_GENERIC_DATA_INSTANCES(double)
HSPEX_GENERIC_DATA_INSTANCES(char)

#undef HSPEX_GENERIC_DATA_INSTANCES

// Depths for the reinterpreting headers (_getMatHeader<U>) of the instantiated element types.
template int detail::mat_depth_of<uint8_t>();
template int detail::mat_depth_of<int8_t>();
template int detail::mat_depth_of<char>();
template int detail::mat_depth_of<uint16_t>();
template int detail::mat_depth_of<int16_t>();
template int detail::mat_depth_of<uint32_t>();
template int detail::mat_depth_of<int32_t>();
template int detail::mat_depth_of<float>();
template int detail::mat_depth_of<double>();

}  // namespace vexlar::data
