#pragma once
// The typed array. GenericData<T> is writable, GenericData<T const> read-only; the two are unrelated
// classes. Element (row r, column c, channel k) of the standard layout lies at (r × columns + c) ×
// channels + k. Instances exist for the integer types, float, double and char (GenericData.cpp); further
// element types include GenericData_impl.h and instantiate it.
// Thread safety: concurrent reads and moveTo/freeGpu are safe; element writes need the caller's care.
#include "vexlar/data/IGenericData.h"
#include "vexlar/threads/mutex.hpp"

#include <array>
#include <shared_mutex>
#include <type_traits>

namespace vexlar::data {

namespace detail {
// The OpenCV depth of an element type; exception_invalid_argument for types OpenCV cannot hold.
template <class U>
int mat_depth_of();
}  // namespace detail

template <class T>
class GenericData : public IGenericData, public std::enable_shared_from_this<GenericData<T>> {
public:
    using value_type = std::remove_const_t<T>;
    static constexpr bool read_only = std::is_const_v<T>;

    // An empty array: 0 × 0 × 0 without memory.
    GenericData() = default;
    // Over `memory`, which must hold rows × columns × channels elements (exception_corrupted_data
    // otherwise); without memory, zero-filled host memory of that size is made.
    GenericData(uint64_t rows, uint64_t columns, uint64_t channels, std::shared_ptr<IMemory> memory,
                bool force_no_fragment, MemoryLayout layout);

    // Fresh memory from the factory; `dims` = {columns, rows, channels}.
    static std::shared_ptr<GenericData> create(uint64_t const* dims, MemoryFactory::FactoryArgs args,
                                               bool force_no_fragment = false,
                                               MemoryLayout layout = MemoryLayout::rows_columns_channels);
    static std::shared_ptr<GenericData> create(uint64_t rows, uint64_t columns, uint64_t channels,
                                               MemoryFactory::FactoryArgs args, bool force_no_fragment = false,
                                               MemoryLayout layout = MemoryLayout::rows_columns_channels);
    // Over existing memory.
    static std::shared_ptr<GenericData> create(uint64_t rows, uint64_t columns, uint64_t channels,
                                               std::shared_ptr<IMemory> memory, bool force_no_fragment = false,
                                               MemoryLayout layout = MemoryLayout::rows_columns_channels);
    // A copy of a matrix's pixels (rows, columns and channels of the matrix; its depth must match T).
    static std::shared_ptr<GenericData> create(cv::Mat const& matrix, MemoryFactory::FactoryArgs args,
                                               bool force_no_fragment = false,
                                               MemoryLayout layout = MemoryLayout::rows_columns_channels);

    uint64_t getColumns() const override { return dims[0]; }
    uint64_t getRows() const override { return dims[1]; }
    uint64_t getChannels() const override { return dims[2]; }
    uint64_t const* size() const override { return dims.data(); }
    uint64_t length() const override;
    std::size_t bytes() const override { return sizeof(T); }
    std::size_t totalBytes() const override;
    int32_t getMemoryType() const override;
    MemoryLayout getMemoryLayout() const override { return layout; }
    bool get_forceNoFragment() const override { return force_no_fragment; }
    void set_forceNoFragment(bool value) override { force_no_fragment = value; }
    std::shared_ptr<IMemory> getMemory() const override;

    cudaStream_t get_cuda_stream() const override;
    void synchronize(bool wait) const override;
    void freeGpu(bool discard) const override;
    void const* get_const_anonymous() const override;

    // Host pointer to the elements (read-only arrays give T const*); null without memory.
    T* get_data() const;
    // The element (row, column, channel) through the array's layout.
    T& at(uint64_t row, uint64_t column, uint64_t channel) const;

    std::shared_ptr<IGenericData const> freeze() const override;
    std::shared_ptr<IGenericData const> copy_const(MemoryFactory::FactoryArgs args) const override;
    std::shared_ptr<GenericData<value_type>> copy_mutable_explicit(MemoryFactory::FactoryArgs args) const;
    void moveTo(MemoryFactory::FactoryArgs args) const override;

    // Header over the array's own bytes, rows × columns with the channels as matrix channels.
    cv::Mat _getMatHeader() const;
    template <class U>
    cv::Mat _getMatHeader() const {
        static_assert(sizeof(U) == sizeof(T), "a header reinterprets the elements, it does not convert them");
        return header_of_depth(detail::mat_depth_of<U>());
    }
    cv::Mat to_mat_const() const override;
    cv::Mat getMatCopy() const override;
    std::shared_ptr<GenericData<float>> convert_to_float(MemoryFactory::FactoryArgs args, float scale) const override;
    std::shared_ptr<GenericData<uint8_t>> convert_to_uint8(MemoryFactory::FactoryArgs args, float scale) const override;

    flatbuffers::Offset<fb::DataVectorElement> write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                     std::string suffix, std::string prefix) const override;
    flatbuffers::Offset<fb::GenericData_type> write_type(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                         std::string suffix, std::string prefix) const override;
    void save_raw(std::string const& prefix, std::string const& suffix) const override;

private:
    cv::Mat header_of_depth(int depth) const;
    // The memory, or exception_implementation_error with `text` when there is none.
    std::shared_ptr<IMemory> memory_or_throw(char const* text) const;
    // An array of this one's shape, layout, fragment flag and persistence over `memory`.
    template <class Element>
    std::shared_ptr<GenericData<Element>> alike(std::shared_ptr<IMemory> memory) const;
    template <class Target>
    std::shared_ptr<GenericData<Target>> converted(MemoryFactory::FactoryArgs args, float scale) const;

    std::array<uint64_t, 3> dims{0, 0, 0};  // columns, rows, channels
    bool force_no_fragment = false;
    MemoryLayout layout = MemoryLayout::rows_columns_channels;
    mutable threads::shared_mutex memory_mutex;  // guards `memory` against moveTo on other threads
    mutable std::shared_ptr<IMemory> memory;
};

}  // namespace vexlar::data
