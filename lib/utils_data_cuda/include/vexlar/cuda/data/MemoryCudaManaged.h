#pragma once
// CUDA managed memory (kind 1): one address valid on host and device; nothing is copied or waited for.
// Safe from several threads.
#include "vexlar/data/IMemory.h"

#include <mutex>
#include <optional>

namespace vexlar::cuda::data {

class MemoryCudaManaged : public vexlar::data::IMemory {
public:
    // Raises exception_cuda_general_failure when the block cannot be allocated.
    MemoryCudaManaged(std::size_t bytes, std::optional<cudaStream_t> stream, bool zero);
    ~MemoryCudaManaged() override;
    MemoryCudaManaged(MemoryCudaManaged const&) = delete;
    MemoryCudaManaged& operator=(MemoryCudaManaged const&) = delete;

    void const* get_const() const override { return block; }
    void* get_mutable() override { return block; }
    void const* get_const_device() const override { return block; }
    void* get_mutable_device() override { return block; }
    // The stream given at creation, else one from the stream pool, taken at the first call.
    cudaStream_t get_cuda_stream() const override;
    void synchronize(bool) override {}
    void freeGpu(bool) override {}
    std::size_t get_size() const override { return bytes; }
    int32_t get_type() const override { return 1; }
    bool is_on_host() const override { return true; }
    bool is_on_device() const override { return true; }

private:
    std::size_t bytes;
    void* block = nullptr;
    mutable std::optional<cudaStream_t> stream;
    mutable std::once_flag stream_taken;  // concurrent first calls take one stream
};

}  // namespace vexlar::cuda::data
