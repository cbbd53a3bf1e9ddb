#pragma once
// The bytes behind an array: host memory, foreign host memory, CUDA managed memory or a lazily mirrored
// host/device pair. Kinds: 0 host, 1 CUDA managed, 2 CUDA optimised.
#include "vexlar/data/types/cuda_handles.h"

#include <cstddef>
#include <cstdint>

namespace vexlar::data {

class IMemory {
public:
    virtual ~IMemory() = default;

    // Host address for reading; valid as long as the memory lives.
    virtual void const* get_const() const = 0;
    // Host address for writing; what is written becomes the contents seen later on host or device.
    virtual void* get_mutable() = 0;
    virtual void const* get_const_device() const = 0;
    virtual void* get_mutable_device() = 0;
    // The stream on which device work on these bytes is ordered.
    virtual cudaStream_t get_cuda_stream() const = 0;
    // Makes host and device copies agree; with `wait` the host blocks until they do.
    virtual void synchronize(bool wait) = 0;
    // Gives the device copy back; the bytes stay valid on the host.
    virtual void freeGpu(bool discard) = 0;
    virtual std::size_t get_size() const = 0;
    virtual int32_t get_type() const = 0;
    // Whether the host / device copy is current.
    virtual bool is_on_host() const = 0;
    virtual bool is_on_device() const = 0;
};

}  // namespace vexlar::data
