#pragma once
// Host memories (kind 0): owning, or over bytes that someone else owns. They have no device side; asking
// for one raises exception_implementation_error so that GPU code given host arrays fails fast.
#include "vexlar/data/IMemory.h"

#include <memory>

namespace vexlar::data {

// What both host memories share: host bytes of a fixed size and no device side.
class MemoryHost : public IMemory {
public:
    void const* get_const() const override { return data; }
    void* get_mutable() override { return data; }
    void const* get_const_device() const override;
    void* get_mutable_device() override;
    cudaStream_t get_cuda_stream() const override;
    void synchronize(bool) override {}
    void freeGpu(bool) override {}
    std::size_t get_size() const override { return bytes; }
    int32_t get_type() const override { return 0; }
    bool is_on_host() const override { return true; }
    bool is_on_device() const override { return false; }

protected:
    // `no_device_text`: the message raised when a device pointer is asked for.
    MemoryHost(void* data, std::size_t bytes, char const* no_device_text);

private:
    void* data;
    std::size_t bytes;
    char const* no_device_text;
};

// Owning host memory, zero-filled when asked. Safe for concurrent reads.
class MemoryHostTyped : public MemoryHost {
public:
    MemoryHostTyped(std::size_t bytes, bool zero);

private:
    MemoryHostTyped(std::unique_ptr<std::byte[]> buffer, std::size_t bytes);

    std::unique_ptr<std::byte[]> buffer;
};

// Owning host memory, not zero-filled, whose block is kept for reuse when it goes: the next pooled memory of the
// same size takes it, so that a large array made again and again (an output per frame) writes into pages
// already touched instead of new ones the system must fault in and clear. At most `idle_most` idle blocks of at
// most `idle_budget` bytes together are kept; beyond either the oldest are freed. Safe for concurrent reads;
// pooled memories may be made and freed on any threads at once.
class MemoryHostPooled : public MemoryHost {
public:
    static constexpr std::size_t idle_budget = std::size_t{256} << 20;
    static constexpr std::size_t idle_most = 16;

    explicit MemoryHostPooled(std::size_t bytes);
    ~MemoryHostPooled() override;
    MemoryHostPooled(MemoryHostPooled const&) = delete;
    MemoryHostPooled& operator=(MemoryHostPooled const&) = delete;

    struct pool;

private:
    MemoryHostPooled(std::shared_ptr<pool> from, std::unique_ptr<std::byte[]> taken, std::size_t bytes);

    std::shared_ptr<pool> home;  // kept by every memory, so that one freed late still finds it
    std::unique_ptr<std::byte[]> block;
};

// Host memory over foreign bytes, which must outlive it.
class MemoryHostNoOwnership : public MemoryHost {
public:
    MemoryHostNoOwnership(void* data, std::size_t bytes);
};

}  // namespace vexlar::data
