#pragma once
// The typed-array interface: rows × columns × channels elements over an IMemory. Callers find the element
// type by dynamic cast to GenericData<T> (writable) or GenericData<T const> (read-only, as measurements
// hold them).
#include "vexlar/data/IData.h"
#include "vexlar/data/MemoryFactory.h"
#include "vexlar/data/types/MemoryLayout.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace vexlar::data {

template <class T>
class GenericData;

class IGenericData : public IData {
public:
    // Exported always while set, only with a full export while clear; set by every constructor.
    bool persistent = true;

    virtual uint64_t getColumns() const = 0;
    virtual uint64_t getRows() const = 0;
    virtual uint64_t getChannels() const = 0;
    // {columns, rows, channels}, valid while the array lives.
    virtual uint64_t const* size() const = 0;
    // Element count: the memory's size / the element size; 0 without memory.
    virtual uint64_t length() const = 0;
    virtual std::size_t bytes() const = 0;
    virtual std::size_t totalBytes() const = 0;
    virtual int32_t getMemoryType() const = 0;
    virtual MemoryLayout getMemoryLayout() const = 0;
    virtual bool get_forceNoFragment() const = 0;
    virtual void set_forceNoFragment(bool force_no_fragment) = 0;
    virtual std::shared_ptr<IMemory> getMemory() const = 0;

    virtual cudaStream_t get_cuda_stream() const = 0;
    virtual void synchronize(bool wait) const = 0;
    virtual void freeGpu(bool discard) const = 0;
    virtual void const* get_const_anonymous() const = 0;

    // A read-only array over the same memory (itself when already read-only); null, with an error
    // logged, for an array without memory.
    virtual std::shared_ptr<IGenericData const> freeze() const = 0;
    virtual std::shared_ptr<IGenericData const> copy_const(MemoryFactory::FactoryArgs args) const = 0;
    // Moves the contents into memory of the requested kind unless the memory already is of that kind.
    virtual void moveTo(MemoryFactory::FactoryArgs args) const = 0;

    // Header over the host bytes (no copy), shaped by the layout.
    virtual cv::Mat to_mat_const() const = 0;
    virtual cv::Mat getMatCopy() const = 0;
    virtual std::shared_ptr<GenericData<float>> convert_to_float(MemoryFactory::FactoryArgs args,
                                                                 float scale) const = 0;
    virtual std::shared_ptr<GenericData<uint8_t>> convert_to_uint8(MemoryFactory::FactoryArgs args,
                                                                   float scale) const = 0;

    virtual flatbuffers::Offset<fb::GenericData_type> write_type(flatbuffers::FlatBufferBuilder& builder,
                                                                 bool fragmented, std::string suffix,
                                                                 std::string prefix) const = 0;
    // Writes prefix + suffix + ".tiff".
    virtual void save_raw(std::string const& prefix, std::string const& suffix) const = 0;

    int getDataPersistancy() const override { return persistent ? 0 : 1; }
};

}  // namespace vexlar::data
