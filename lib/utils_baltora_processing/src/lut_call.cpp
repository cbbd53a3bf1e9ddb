/*
 * Validates the arrays of a look-up-table assembly and allocates its outputs. checked_call turns
 * untyped arrays into a typed lut_call: it freezes the inputs, settles the element types, then
 * compares the extents, and only then derives the strides with which elements are addressed.
 * create_outputs makes a cube and info layer of the sizes that checked_call demands for the same
 * table and channel. Bad input ends either function through refuse, which throws, so a returned
 * result has passed its checks.
 */
#include "lut_call.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

#include <limits>

namespace vexlar::baltora_processing::detail {
namespace {

using vexlar::data::GenericData;
using vexlar::data::IGenericData;

// Never returns, so code after a failed test may rely on it, for example by dereferencing an
// optional that was just found empty.
[[noreturn]] void refuse(char const* text) { throw common::exception_invalid_argument(translate(text), 1); }

// The element type of a typed array of uint8, uint16 or float elements (`T const` selects the read-only forms).
template <template <class> class Qualify, class Array>
std::optional<element_type> element_type_of(std::shared_ptr<Array> const& array) {
    using data::GenericData;
    if (std::dynamic_pointer_cast<GenericData<Qualify<std::uint8_t>> const>(array)) return element_type::uint8;
    if (std::dynamic_pointer_cast<GenericData<Qualify<std::uint16_t>> const>(array)) return element_type::uint16;
    if (std::dynamic_pointer_cast<GenericData<Qualify<float>> const>(array)) return element_type::float32;
    // A null array also ends here, because every cast of a null pointer gives null. Callers
    // therefore refuse a missing array and a wrong element type with one test.
    return std::nullopt;
}

// Passed as Qualify to element_type_of. GenericData of T and of T const are distinct types, so the
// cube is matched in its writable form and the frozen raw frame in its read-only form.
template <class T>
using writable = T;
template <class T>
using read_only = T const;

// Null stays null, so an absent optional input passes through.
std::shared_ptr<IGenericData const> frozen(std::shared_ptr<IGenericData const> const& array) {
    return array ? array->freeze() : nullptr;
}

// Gives null both for a null array and for another element type. Where absence is allowed,
// checked_call tells the two apart by looking at the original argument as well.
template <class T>
std::shared_ptr<GenericData<T const> const> as_read_only(std::shared_ptr<IGenericData const> const& array) {
    return std::dynamic_pointer_cast<GenericData<T const> const>(array);
}

// An absent optional array passes. Each extent is tested on its own, so this puts no 32-bit limit
// on their product.
bool fits_kernel_sizes(IGenericData const* array) {
    if (array == nullptr) return true;
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    return array->getColumns() <= limit && array->getRows() <= limit && array->getChannels() <= limit;
}

bool same_rows_and_columns(IGenericData const& a, IGenericData const& b) {
    return a.getRows() == b.getRows() && a.getColumns() == b.getColumns();
}

}  // namespace

// Each stride is the index distance from element (0, 0, 0) to its neighbour along one axis, so the
// kernels need not know the layout. For densely packed, channel-interleaved rows of 3 columns and
// 4 channels the strides are 12, 4 and 1, and element (1, 2, 3) lies at 12 + 8 + 3 = 23.
kernels::strides strides_of(IGenericData const& array) {
    auto const index = [&](std::size_t row, std::size_t column, std::size_t channel) {
        return data::element_index(array.getMemoryLayout(), row, column, channel, array.getRows(), array.getColumns(),
                                   array.getChannels());
    };
    std::size_t const origin = index(0, 0, 0);
    return {index(1, 0, 0) - origin, index(0, 1, 0) - origin, index(0, 0, 1) - origin};
}

lut_call checked_call(std::shared_ptr<IGenericData> cube, std::shared_ptr<IGenericData> info,
                      std::shared_ptr<IGenericData const> raw, std::shared_ptr<IGenericData const> lut,
                      std::shared_ptr<IGenericData const> info_in, std::shared_ptr<IGenericData const> factors,
                      std::optional<unsigned long> channel) {
    lut_call call;
    call.channel = channel;
    call.raw = frozen(raw);
    call.lut = as_read_only<baltora_common::lut_data_t>(frozen(lut));
    call.info_in = as_read_only<std::uint16_t>(frozen(info_in));
    call.factors = as_read_only<float>(frozen(factors));

    auto const cube_type = element_type_of<writable>(cube);
    if (!cube_type) refuse("invalid cube pixelformat (cudaCubalizePrepared)");
    call.cube_type = *cube_type;
    // The parameter is empty after this move; the size checks below must use call.cube.
    call.cube = std::move(cube);
    call.info = std::dynamic_pointer_cast<GenericData<std::uint16_t>>(info);
    if (!call.info) refuse("invalid info pixelformat (cudaCubalizePrepared)");
    auto const raw_type = element_type_of<read_only>(call.raw);
    if (!raw_type) refuse("invalid raw pixelformat (cudaCubalizePrepared)");
    call.raw_type = *raw_type;
    if (!call.lut) refuse("invalid lut pixelformat (cudaCubalizePrepared)");
    // A given array whose cast came back null has the wrong element type; an absent one is
    // accepted.
    if (info_in && !call.info_in) refuse("invalid raw info pixelformat (cudaCubalizePrepared)");
    if (factors && !call.factors) refuse("invalid sprad factors pixelformat (cudaCubalizePrepared)");
    // Raw info and factors come as a pair: both or neither.
    if (call.info_in && !call.factors) refuse("raw info is given but sprad factors aren't (cudaCubalizePrepared)");
    if (call.factors && !call.info_in) refuse("sprad factors are given but raw info isn't (cudaCubalizePrepared)");
    std::uint64_t const channels = call.lut->getChannels();
    // The element rule reads factors[k] for table channel k, so at least as many values as table
    // channels must exist, even when a single channel is assembled.
    if (call.factors && (call.factors->getChannels() != channels || call.factors->length() < channels))
        refuse("number of sprad factors differs from number of wavelengths (cudaCubalizePrepared)");

    // Sizes: every read and write must stay inside its array.
    for (IGenericData const* array : call.arrays())
        if (!fits_kernel_sizes(array)) refuse("array extents exceed 32 bits (cudaCubalizePrepared)");
    // With 8 table channels, 0 to 7 are accepted. The extent check above also bounds the channel
    // to 32 bits, so it stays non-negative as the kernel's signed 64-bit channel, where a negative
    // value means all.
    if (channel && *channel >= channels)
        refuse("channel is not below the number of wavelengths (cudaCubalizePrepared)");
    // An empty frame must be refused: sampling clamps positions to the last row and column, and
    // with zero columns that would be index −1.
    if (call.raw->getRows() == 0 || call.raw->getColumns() == 0 || call.raw->getChannels() != 1)
        refuse("raw frame is not a single-channel image (cudaCubalizePrepared)");
    if (call.info_in && (!same_rows_and_columns(*call.info_in, *call.raw) || call.info_in->getChannels() != 1))
        refuse("raw info size differs from raw frame size (cudaCubalizePrepared)");
    // The cube has one channel when a single table channel is selected, otherwise as many as the
    // table.
    if (!same_rows_and_columns(*call.cube, *call.lut) || call.cube->getChannels() != (channel ? 1 : channels))
        refuse("cube size differs from lut size (cudaCubalizePrepared)");
    if (!same_rows_and_columns(*call.info, *call.lut) || call.info->getChannels() != 1)
        refuse("info size differs from lut size (cudaCubalizePrepared)");

    call.cube_strides = strides_of(*call.cube);
    call.info_strides = strides_of(*call.info);
    call.lut_strides = strides_of(*call.lut);
    return call;
}

baltora_common::cubalize_return_t create_outputs(IGenericData const* raw, IGenericData const* lut,
                                                 baltora_common::offsets const& offsets,
                                                 baltora_common::ProcessingDataType type,
                                                 std::optional<unsigned long> channel,
                                                 data::MemoryFactory::FactoryArgs const& args) {
    using baltora_common::ProcessingDataType;
    std::optional<element_type> cube_type;
    switch (type) {
    case ProcessingDataType::raw_depth:
        // Only a uint8 raw frame gives a uint8 cube. Every other element type, and a null raw,
        // gives uint16.
        cube_type = dynamic_cast<GenericData<std::uint8_t const> const*>(raw) != nullptr ? element_type::uint8
                                                                                         : element_type::uint16;
        break;
    case ProcessingDataType::uint8: cube_type = element_type::uint8; break;
    case ProcessingDataType::uint16: cube_type = element_type::uint16; break;
    case ProcessingDataType::float32: cube_type = element_type::float32; break;
    }
    // Still empty when type holds a value outside the listed enumerators.
    if (!cube_type) refuse("invalid cube pixelformat (processPrepared)");

    // Without a table the extents are zero, and an offsets info layer is then accepted only if it
    // is empty too.
    std::uint64_t const columns = lut ? lut->getColumns() : 0;
    std::uint64_t const rows = lut ? lut->getRows() : 0;
    std::uint64_t const channels = channel ? 1 : (lut ? lut->getChannels() : 0);
    std::optional<cv::Mat> const& offsets_info = offsets.get_info();
    if (offsets_info && (offsets_info->type() != CV_16UC1 || static_cast<std::uint64_t>(offsets_info->rows) != rows ||
                         static_cast<std::uint64_t>(offsets_info->cols) != columns))
        refuse("offsets info layer is not a uint16 image of the cube size (processPrepared)");

    baltora_common::cubalize_return_t result;
    visit_element_type(*cube_type, [&]<class T>(std::type_identity<T>) {
        // Every element is written: made at one size for frame after frame, a host cube reuses touched pages.
        auto memory = data::MemoryFactory::create_reused(rows * columns * channels * sizeof(T), args);
        result.cube = GenericData<T>::create(rows, columns, channels, std::move(memory));
    });
    // A copy: the offsets' layer is shared with every measurement that used them and is never written.
    if (offsets_info) {
        result.info = GenericData<unsigned short>::create(*offsets_info, args);
    } else {
        // Flags are ORed into the info layer, as reduce_info_layer does, so without offsets it
        // must start at zero. Setting this on a copy leaves the caller's args unchanged.
        data::MemoryFactory::FactoryArgs zeroed = args;
        zeroed.zero = true;
        result.info = GenericData<unsigned short>::create(rows, columns, 1, zeroed);
    }
    return result;
}

}  // namespace vexlar::baltora_processing::detail
