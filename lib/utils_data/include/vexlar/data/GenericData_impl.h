/*
 * Holds a typed rows × columns × channels array over a shared memory block and turns it into
 * OpenCV matrices, converted copies, FlatBuffers tables and TIFF files. Construction fixes the
 * extents and demands a block of exactly the matching size, so later code can derive sizes and
 * indices without checking again. The block itself can be exchanged by moveTo, even on a const
 * array; the other methods therefore take their own shared pointer through getMemory, under a
 * shared lock, and work on that. Export goes from write to write_type, which either calls save_raw
 * and stores the file's name, or embeds the bytes as a blob.
 */
#pragma once
// Template bodies of GenericData; include only where an instance is made.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/GenericDataOTP.h"
#include "vexlar/data/MemoryHost.h"
#include "vexlar/data/TiffIO.h"

#include <opencv2/core.hpp>

#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace vexlar::data {

namespace detail {

// rows × columns × channels × element size, or nothing when it does not fit 64 bits.
std::optional<std::size_t> array_bytes(uint64_t rows, uint64_t columns, uint64_t channels, std::size_t element);

// The TIFF sample format of an element type: 1 unsigned, 2 signed, 3 floating point, 4 anything else.
template <class T>
constexpr uint16_t sample_format() {
    // The comparisons are exact, so pass the type without const: uint8_t const would fall through
    // to 4. Plain char also gives 4, because it is a distinct type from int8_t and uint8_t. float
    // and double share 3 and are told apart by the element size stored beside the format.
    if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>)
        return 1;
    else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t>)
        return 2;
    else if constexpr (std::is_floating_point_v<T>)
        return 3;
    else
        return 4;
}

// The blob type of an element type: as the sample format, but "anything else" is left to the default.
template <class T>
constexpr fb::Data_blob_type blob_type() {
    // The cast relies on the schema's enumerators having the same numbers as the sample formats,
    // so renumbering either side changes what blobs say about their elements.
    return static_cast<fb::Data_blob_type>(sample_format<T>());
}

// An extent as the narrower type a file stores; exception_invalid_argument when it does not fit.
template <class Narrow>
Narrow narrow_extent(uint64_t value) {
    // The check has to precede the cast, which would wrap silently: for uint16_t, 65535 passes,
    // while 65536 would become 0.
    if (value > std::numeric_limits<Narrow>::max())
        throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    return static_cast<Narrow>(value);
}

// Whether the side files are compressed; read once.
bool file_compression();

// Being noreturn lets to_mat_const end with this call and no return statement.
[[noreturn]] void throw_invalid_layout();

// A byte vector of the memory's bytes, copied into the builder once, or, while a deferred_arrays scope of this
// builder is open, left for the compressor to read from the memory (which the scope keeps alive).
flatbuffers::Offset<flatbuffers::Vector<uint8_t>> write_blob(flatbuffers::FlatBufferBuilder& builder,
                                                             std::shared_ptr<IMemory> const& memory);

}  // namespace detail

// Takes rows first but stores columns first: rows 480, columns 640 and channels 3 give dims {640,
// 480, 3}. With uint16_t elements the block must then hold exactly 480 × 640 × 3 × 2 = 1843200
// bytes; a larger block is refused as well as a smaller one. The parameter named memory is moved
// from in the initialiser list and hides the member, hence this->memory in the body.
template <class T>
GenericData<T>::GenericData(uint64_t rows, uint64_t columns, uint64_t channels, std::shared_ptr<IMemory> memory,
                            bool force_no_fragment, MemoryLayout layout)
    : dims{columns, rows, channels}, force_no_fragment(force_no_fragment), layout(layout), memory(std::move(memory)) {
    auto const expected = detail::array_bytes(rows, columns, channels, sizeof(T));
    if (!expected) throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    // A null block is not an error here: the array gets host memory of the exact size.
    if (!this->memory) this->memory = std::make_shared<MemoryHostTyped>(*expected, true);
    if (this->memory->get_size() != *expected)
        throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
}

// Expects three values in the order size() returns them, {columns, rows, channels}, and swaps the
// first two for the rows-first overload.
template <class T>
std::shared_ptr<GenericData<T>> GenericData<T>::create(uint64_t const* dims, MemoryFactory::FactoryArgs args,
                                                       bool force_no_fragment, MemoryLayout layout) {
    return create(dims[1], dims[0], dims[2], std::move(args), force_no_fragment, layout);
}

template <class T>
std::shared_ptr<GenericData<T>> GenericData<T>::create(uint64_t rows, uint64_t columns, uint64_t channels,
                                                       MemoryFactory::FactoryArgs args, bool force_no_fragment,
                                                       MemoryLayout layout) {
    // Checked before allocating, so an impossible size is reported as an invalid argument; the
    // constructor reports the same overflow as corrupted data.
    auto const bytes = detail::array_bytes(rows, columns, channels, sizeof(T));
    if (!bytes) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    return create(rows, columns, channels, MemoryFactory::create(*bytes, std::move(args)), force_no_fragment, layout);
}

// The other create overloads here end in this one. The shared pointer releases the array through
// ForeignDelete rather than a plain delete, and it is what makes weak_from_this work in freeze.
template <class T>
std::shared_ptr<GenericData<T>> GenericData<T>::create(uint64_t rows, uint64_t columns, uint64_t channels,
                                                       std::shared_ptr<IMemory> memory, bool force_no_fragment,
                                                       MemoryLayout layout) {
    return std::shared_ptr<GenericData>(
        new GenericData(rows, columns, channels, std::move(memory), force_no_fragment, layout),
        &ForeignDelete::static_release);
}

template <class T>
std::shared_ptr<GenericData<T>> GenericData<T>::create(cv::Mat const& matrix, MemoryFactory::FactoryArgs args,
                                                       bool force_no_fragment, MemoryLayout layout) {
    // A cv::Mat of more than two dimensions has no usable rows and cols (both are -1), so it is
    // refused before they are cast to unsigned. The depth must equal that of the element type;
    // nothing is converted here.
    if (matrix.dims > 2 || matrix.depth() != detail::mat_depth_of<value_type>())
        throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    auto array = create(static_cast<uint64_t>(matrix.rows), static_cast<uint64_t>(matrix.cols),
                        static_cast<uint64_t>(matrix.channels()), std::move(args), force_no_fragment, layout);
    auto* target = static_cast<uint8_t*>(array->getMemory()->get_mutable());
    // Rows are copied one at a time because a matrix, for instance a region of a larger one, may
    // have gaps between its rows, while the array is packed. With 640 columns of three uint16_t
    // channels a row takes 3840 bytes, so row 2 starts at byte 7680. The elements keep the
    // matrix's order; the layout is recorded, not applied.
    std::size_t const row_bytes = matrix.cols * matrix.elemSize();
    for (int row = 0; row < matrix.rows; ++row) std::memcpy(target + row * row_bytes, matrix.ptr(row), row_bytes);
    return array;
}

// Returns a copy of the pointer, so the caller's block stays alive even if moveTo replaces it in
// the meantime. Read the member through this method; a direct read could overlap with the
// exchange.
template <class T>
std::shared_ptr<IMemory> GenericData<T>::getMemory() const {
    std::shared_lock lock(memory_mutex);
    return memory;
}

// For operations that make no sense without memory; the plain getters return 0 or null instead.
template <class T>
std::shared_ptr<IMemory> GenericData<T>::memory_or_throw(char const* text) const {
    auto found = getMemory();
    if (!found) throw common::exception_implementation_error(translate(text), 1);
    return found;
}

// Builds an array with the same extents, layout and flags over another block, which must have the
// same byte count for the new element type. persistent is carried over by hand because the
// constructor sets it to true.
template <class T>
template <class Element>
std::shared_ptr<GenericData<Element>> GenericData<T>::alike(std::shared_ptr<IMemory> memory) const {
    auto array = GenericData<Element>::create(getRows(), getColumns(), getChannels(), std::move(memory),
                                              force_no_fragment, layout);
    array->persistent = persistent;
    return array;
}

template <class T>
uint64_t GenericData<T>::length() const {
    // The division leaves no remainder, since the constructor accepted only a whole number of
    // elements.
    auto const found = getMemory();
    return found ? found->get_size() / sizeof(T) : 0;
}

template <class T>
std::size_t GenericData<T>::totalBytes() const {
    auto const found = getMemory();
    return found ? found->get_size() : 0;
}

template <class T>
int32_t GenericData<T>::getMemoryType() const {
    auto const found = getMemory();
    return found ? found->get_type() : 0;
}

template <class T>
cudaStream_t GenericData<T>::get_cuda_stream() const {
    // An array without memory has no stream, like one in host memory.
    return memory_or_throw("MemoryHostTyped has no cuda stream to get!")->get_cuda_stream();
}

template <class T>
void GenericData<T>::synchronize(bool wait) const {
    if (auto found = getMemory()) found->synchronize(wait);
}

template <class T>
void GenericData<T>::freeGpu(bool discard) const {
    if (auto found = getMemory()) found->freeGpu(discard);
}

template <class T>
void const* GenericData<T>::get_const_anonymous() const {
    auto const found = getMemory();
    return found ? found->get_const() : nullptr;
}

// The raw pointer does not keep the block alive. Code that may run alongside moveTo should hold
// the result of getMemory for as long as it uses the pointer.
template <class T>
T* GenericData<T>::get_data() const {
    auto const found = getMemory();
    if (!found) return nullptr;
    if constexpr (read_only)
        return static_cast<T*>(found->get_const());
    else
        return static_cast<T*>(found->get_mutable());
}

// Translates the logical position through the layout, so callers need not know the axis order.
// Each call takes the memory lock; a loop over many elements is cheaper with one get_data and
// element_index.
template <class T>
T& GenericData<T>::at(uint64_t row, uint64_t column, uint64_t channel) const {
    if (row >= getRows() || column >= getColumns() || channel >= getChannels())
        throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    return get_data()[element_index(layout, row, column, channel, getRows(), getColumns(), getChannels())];
}

// No elements are copied: a writable array and its frozen view share one block, so later writes
// through the writable one show in the view. Use copy_const for independent contents.
template <class T>
std::shared_ptr<IGenericData const> GenericData<T>::freeze() const {
    auto found = getMemory();
    if (!found) {
        log_error(translate("Cannot freeze empty GenericData!"), "hspex_libs");
        return {};
    }
    if constexpr (read_only) {
        // An array not owned by a shared_ptr has no self to hand out; a new view serves as well.
        if (auto self = this->weak_from_this().lock()) return self;
    }
    return alike<value_type const>(std::move(found));
}

template <class T>
std::shared_ptr<IGenericData const> GenericData<T>::copy_const(MemoryFactory::FactoryArgs args) const {
    return alike<value_type const>(
        MemoryFactory::copy(memory_or_throw("Cannot copy empty GenericData!"), std::move(args)));
}

// Elements are of value_type, without const, so this is the way from a read-only array to a
// writable one; the original stays untouched.
template <class T>
std::shared_ptr<GenericData<typename GenericData<T>::value_type>> GenericData<T>::copy_mutable_explicit(
    MemoryFactory::FactoryArgs args) const {
    return alike<value_type>(MemoryFactory::copy(memory_or_throw("Cannot copy empty GenericData!"), std::move(args)));
}

// Replaces the block while extents and layout stay the same. Pointers and matrix headers taken
// earlier still refer to the old block, which lives only as long as someone holds it.
template <class T>
void GenericData<T>::moveTo(MemoryFactory::FactoryArgs args) const {
    auto const current = memory_or_throw("Cannot copy empty GenericData!");
    // kind_for has to look at the arguments before they are moved into the copy.
    if (current->get_type() == MemoryFactory::kind_for(args)) return;
    // The copy is made before the exclusive lock is taken, so readers wait only for the pointer
    // exchange. Elements written to the old block after this copy do not reach the new one.
    // current outlives the lock, so the old block is not released while the lock is held.
    auto moved = MemoryFactory::copy(current, std::move(args));
    std::unique_lock lock(memory_mutex);
    memory = std::move(moved);
}

namespace detail {
// A type without an OpenCV depth throws at run time instead of failing to compile, so arrays of
// such types can still be instantiated and used without matrices. Both 32-bit integer types map to
// CV_32S, so a matrix alone does not tell which one it came from.
template <class U>
int mat_depth_of() {
    using E = std::remove_const_t<U>;
    if constexpr (std::is_same_v<E, uint8_t>)
        return CV_8U;
    else if constexpr (std::is_same_v<E, int8_t> || std::is_same_v<E, char>)
        return CV_8S;
    else if constexpr (std::is_same_v<E, uint16_t>)
        return CV_16U;
    else if constexpr (std::is_same_v<E, int16_t>)
        return CV_16S;
    else if constexpr (std::is_same_v<E, uint32_t> || std::is_same_v<E, int32_t>)
        return CV_32S;
    else if constexpr (std::is_same_v<E, float>)
        return CV_32F;
    else if constexpr (std::is_same_v<E, double>)
        return CV_64F;
    else
        throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
}
}  // namespace detail

namespace detail {
// A matrix header of rows × columns with `channels` channels over `data`; refuses sizes OpenCV cannot hold.
cv::Mat header(void* data, uint64_t rows, uint64_t columns, uint64_t channels, int depth);
}  // namespace detail

template <class T>
cv::Mat GenericData<T>::header_of_depth(int depth) const {
    // The switch only rejects values outside the six layouts. The header is always rows × columns
    // with the channels innermost, unlike to_mat_const, whose shape follows the layout.
    switch (layout) {
    case MemoryLayout::rows_columns_channels:
    case MemoryLayout::columns_rows_channels:
    case MemoryLayout::columns_channels_rows:
    case MemoryLayout::channels_columns_rows:
    case MemoryLayout::rows_channels_columns:
    case MemoryLayout::channels_rows_columns: break;
    default: detail::throw_invalid_layout();
    }
    // cv::Mat has no read-only form, so const is cast away; a header over a read-only array must
    // not be written through.
    auto* data = const_cast<value_type*>(get_data());
    if (data == nullptr) return {};
    return detail::header(data, getRows(), getColumns(), getChannels(), depth);
}

template <class T>
cv::Mat GenericData<T>::_getMatHeader() const {
    return header_of_depth(detail::mat_depth_of<T>());
}

// The matrix does not own the bytes: it is valid while the array keeps this block, so not past a
// moveTo or the array's end. With 480 rows, 640 columns and 31 channels, columns_channels_rows
// gives a 640 × 31 matrix of 480 channels.
template <class T>
cv::Mat GenericData<T>::to_mat_const() const {
    auto const found = getMemory();
    if (!found) return {};
    uint64_t const r = getRows(), c = getColumns(), k = getChannels();
    // The two outer axes become the matrix, the innermost one its channels.
    auto const shaped = [&](uint64_t outer, uint64_t middle, uint64_t inner) {
        return detail::header(found->get_mutable(), outer, middle, inner, detail::mat_depth_of<T>());
    };
    switch (layout) {
    case MemoryLayout::rows_columns_channels: return shaped(r, c, k);
    case MemoryLayout::columns_rows_channels: return shaped(c, r, k);
    case MemoryLayout::columns_channels_rows: return shaped(c, k, r);
    case MemoryLayout::channels_columns_rows: return shaped(k, c, r);
    case MemoryLayout::rows_channels_columns: return shaped(r, k, c);
    case MemoryLayout::channels_rows_columns: return shaped(k, r, c);
    }
    // Reached only by a layout value outside the enumerators above. Leaving out a default case
    // lets the compiler warn when a new layout is not handled.
    detail::throw_invalid_layout();
}

template <class T>
cv::Mat GenericData<T>::getMatCopy() const {
    // Called for its check alone: without it, an empty array would yield an empty matrix instead
    // of an exception.
    memory_or_throw("Cannot copy empty GenericData!");
    return to_mat_const().clone();
}

template <class T>
template <class Target>
std::shared_ptr<GenericData<Target>> GenericData<T>::converted(MemoryFactory::FactoryArgs args, float scale) const {
    // Holding the source block here keeps it alive during the conversion, even if moveTo runs
    // meanwhile. The source depth is looked up next, so an unsupported type fails before the
    // target is allocated.
    auto const source = memory_or_throw("Convert_to_...() called on empty GenericData!");
    int const source_depth = detail::mat_depth_of<T>();
    auto target =
        GenericData<Target>::create(getRows(), getColumns(), getChannels(), std::move(args), force_no_fragment, layout);
    // Flat single-channel views: same results as per-pixel conversion, without OpenCV's channel limit.
    uint64_t const rows = getRows(), columns = getColumns() * getChannels();
    // With any extent zero there is nothing to convert, and the empty target is already complete.
    if (rows == 0 || columns == 0) return target;
    cv::Mat const from = detail::header(const_cast<void*>(source->get_const()), rows, columns, 1, source_depth);
    cv::Mat to = detail::header(target->getMemory()->get_mutable(), rows, columns, 1, cv::DataType<Target>::depth);
    // convertTo writes into the target's memory because size and type already match; otherwise
    // OpenCV would allocate a new matrix and leave the target unfilled. Each element is multiplied
    // by scale, then rounded and clamped for integer targets: 700 with scale 0.5 becomes 350,
    // stored as 255 in uint8_t. As elements are handled one by one, the layout does not matter and
    // simply passes to the target.
    from.convertTo(to, to.type(), scale, 0);
    return target;
}

template <class T>
std::shared_ptr<GenericData<float>> GenericData<T>::convert_to_float(MemoryFactory::FactoryArgs args,
                                                                     float scale) const {
    return converted<float>(std::move(args), scale);
}

template <class T>
std::shared_ptr<GenericData<uint8_t>> GenericData<T>::convert_to_uint8(MemoryFactory::FactoryArgs args,
                                                                       float scale) const {
    return converted<uint8_t>(std::move(args), scale);
}

// force_no_fragment is honoured here, not in write_type, so a direct call of write_type with
// fragmented set writes a side file regardless.
template <class T>
flatbuffers::Offset<fb::DataVectorElement> GenericData<T>::write(flatbuffers::FlatBufferBuilder& builder,
                                                                 bool fragmented, std::string suffix,
                                                                 std::string prefix) const {
    auto const array = write_type(builder, fragmented && !force_no_fragment, std::move(suffix), std::move(prefix));
    return fb::CreateDataVectorElement(builder, fb::Data_GenericData_type, array.Union());
}

template <class T>
flatbuffers::Offset<fb::GenericData_type> GenericData<T>::write_type(flatbuffers::FlatBufferBuilder& builder,
                                                                     bool fragmented, std::string suffix,
                                                                     std::string prefix) const {
    if (fragmented || GenericDataOTP::isUnlocked()) {
        // The file is written first, so a failure throws before any table refers to it. The table
        // stores only the suffix, without prefix or extension; a reader has to supply the prefix
        // itself.
        save_raw(prefix, suffix);
        auto const file_name = builder.CreateString(suffix);
        return fb::CreateGenericData_type(builder, fb::GenericData_GenericData_fragmented,
                                          fb::CreateGenericData_fragmented(builder, file_name).Union());
    }
    // A blob carries no layout and reads back as the standard one.
    if (layout != MemoryLayout::rows_columns_channels)
        throw common::exception_implementation_error(translate("memory layout cannot be exported"), 1);
    auto const found = memory_or_throw("Cannot write empty GenericData!");
    // The same order as dims: columns, rows, channels. An extent above 4294967295 throws instead
    // of being cut off.
    std::vector<uint32_t> const extents{detail::narrow_extent<uint32_t>(getColumns()),
                                        detail::narrow_extent<uint32_t>(getRows()),
                                        detail::narrow_extent<uint32_t>(getChannels())};
    // FlatBuffers does not allow a vector to be started inside an open table, so both vectors must
    // be finished before the blob table is created.
    auto const dims_vector = builder.CreateVector(extents);
    auto const data_vector = detail::write_blob(builder, found);
    auto const blob = fb::CreateGenericData_blob(builder, static_cast<uint8_t>(sizeof(T)), dims_vector, data_vector,
                                                 detail::blob_type<value_type>(), force_no_fragment);
    return fb::CreateGenericData_type(builder, fb::GenericData_GenericData_blob, blob.Union());
}

template <class T>
void GenericData<T>::save_raw(std::string const& prefix, std::string const& suffix) const {
    // Readers of side files know only the standard layout; anything else would come back permuted.
    if (layout != MemoryLayout::rows_columns_channels)
        throw common::exception_implementation_error(translate("memory layout cannot be exported"), 1);
    auto const found = memory_or_throw("Cannot write empty GenericData!");
    std::string const path = prefix + suffix + ".tiff";
    std::string reason;
    // Width and height are stored in 32 bits but the channel count in 16, so more than 65535
    // channels are refused. The extents are narrowed while the arguments are evaluated, so such an
    // array throws before writeTiff is entered. found keeps the block alive until the file is
    // written.
    if (!writeTiff(path, found->get_const(), detail::narrow_extent<uint32_t>(getColumns()),
                   detail::narrow_extent<uint32_t>(getRows()), detail::narrow_extent<uint16_t>(getChannels()),
                   sizeof(T), detail::sample_format<value_type>(), detail::file_compression(), &reason))
        throw common::exception_filesystem(to_wmsg("Could not write TIFF file (" + reason + ": '" + path + "')"), 1);
}

}  // namespace vexlar::data
