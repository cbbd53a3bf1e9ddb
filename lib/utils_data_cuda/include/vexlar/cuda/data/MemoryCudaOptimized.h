#pragma once
// CUDA optimised memory (kind 2): a device block and a host copy, each made on first use and mirrored
// lazily on the memory's stream. Every accessor runs under the memory's mutex, so it is safe from several
// threads; the addresses handed out stay valid until the next accessor call that changes sides.
#include "vexlar/cuda/data/CudaEventPool.h"
#include "vexlar/data/IMemory.h"
#include "vexlar/device/check.hpp"
#include "vexlar/threads/mutex.hpp"

#include <mutex>
#include <optional>

namespace vexlar::cuda::data {

class MemoryCudaOptimized : public vexlar::data::IMemory {
public:
    // No CUDA call happens here; the first device or pinned host use allocates.
    MemoryCudaOptimized(std::size_t bytes, bool pinned, std::optional<cudaStream_t> stream, bool zero);
    ~MemoryCudaOptimized() override;
    MemoryCudaOptimized(MemoryCudaOptimized const&) = delete;
    MemoryCudaOptimized& operator=(MemoryCudaOptimized const&) = delete;

    // Host address with the newest bytes (downloads when only the device copy is current).
    void const* get_const() const override;
    // As get_const; afterwards the host copy is the only current one.
    void* get_mutable() override;
    // Device address with the newest bytes (uploads and waits when only the host copy is current;
    // a current device copy is returned at once).
    void const* get_const_device() const override;
    // As get_const_device, but always waits for the stream; afterwards the device copy is the only
    // current one and the host copy is freed.
    void* get_mutable_device() override;
    cudaStream_t get_cuda_stream() const override;
    // Copies the newer side to the other; `wait` blocks until done, else the next host access waits.
    void synchronize(bool wait) override;
    // Gives the device block back after bringing the host copy up to date; the bytes are never lost.
    void freeGpu(bool discard) override;
    std::size_t get_size() const override { return bytes; }
    int32_t get_type() const override { return 2; }
    bool is_on_host() const override;
    bool is_on_device() const override;

    // Makes `waiting` wait for the work queued so far on `other`, without blocking the host.
    static void wait_for_stream(cudaStream_t waiting, cudaStream_t other) {
        if (waiting == other) return;
        auto& events = CudaEventPool::getInstance();
        cudaEvent_t const event = events.getEvent();
        // The event goes back to the pool also when recording or waiting fails.
        struct give_back {
            CudaEventPool& events;
            cudaEvent_t event;
            ~give_back() { events.releaseEvent(event); }
        } const guard{events, event};
        constexpr char const* file = "lib/utils_data_cuda/include/vexlar/cuda/data/MemoryCudaOptimized";
        common::cuda::cudaAssert(device::event_record(event, other), file, 126, false);
        common::cuda::cudaAssert(device::stream_wait_event(waiting, event), file, 127, false);
    }

private:
    void allocate_device_locked() const;
    void allocate_host_locked() const;
    void release_host_locked() const;
    void copy_locked(void* destination, void const* source, int line) const;
    void wait_locked() const;
    // Makes the device copy current and waits for the stream, unless it already was current and
    // `always_wait` is false.
    void make_device_current_locked(int upload_line, bool always_wait) const;
    void make_host_current_locked() const;

    std::size_t bytes;
    bool pinned;
    mutable threads::mutex mutex;
    mutable std::optional<cudaStream_t> stream;
    mutable void* device_block = nullptr;
    mutable void* host_copy = nullptr;
    mutable bool device_valid = false;
    mutable bool host_valid = false;
    mutable bool zero_pending;
    mutable bool copy_in_flight = false;  // a copy to the host queued without waiting
};

}  // namespace vexlar::cuda::data
