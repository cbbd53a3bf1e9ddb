/*
 * Mirrors one byte buffer between host and device, allocating each side on first use and copying
 * only when the side asked for is stale. The flags host_valid and device_valid say which copies
 * hold the current bytes; copy_in_flight marks a transfer queued by synchronize that has not been
 * waited for. The accessors take the mutex and leave the work to the _locked helpers, which do not
 * lock themselves. Device blocks come from a pool and go back to it together with the stream their
 * work was queued on.
 */
#include "vexlar/cuda/data/MemoryCudaOptimized.h"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/cuda/data/CopyKernel.h"
#include "vexlar/cuda/data/CudaMemoryPool.h"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/device/check.hpp"
#include "vexlar/threads/mutex.hpp"

#include <cstdlib>
#include <cstring>

namespace vexlar::cuda::data {
namespace {

// Source positions reported with failed copies; fixed so that reports stay comparable between builds.
constexpr char const* source_file = "lib/utils_data_cuda/src/MemoryCudaOptimized";
constexpr int upload_for_reading_line = 95;
constexpr int upload_for_writing_line = 123;
constexpr int download_line = 150;
constexpr int wait_line = 160;

// Copies up to this size between pinned host memory and the device run as a kernel instead of a DMA copy.
constexpr std::size_t kernel_copy_limit = 16u << 20;

// A failed allocation or copy logs: application callbacks wait until the memory's lock is released.
using memory_lock = threads::callback_safe_lock<threads::mutex>;

}  // namespace

// Allocates nothing; a requested zero fill is only noted and is carried out on whichever side is
// allocated first.
MemoryCudaOptimized::MemoryCudaOptimized(std::size_t bytes, bool pinned, std::optional<cudaStream_t> stream, bool zero)
    : bytes(bytes), pinned(pinned), stream(stream), zero_pending(zero) {}

MemoryCudaOptimized::~MemoryCudaOptimized() {
    try {
        if (device_block != nullptr) CudaMemoryPool::getInstance().release(device_block, bytes, *stream);
        release_host_locked();
    } catch (...) {
        // An exception leaving a destructor would end the process, so a failed release is only
        // reported.
        common::exception_handler("Releasing CUDA memory failed.", common::level::error, false);
    }
}

void MemoryCudaOptimized::allocate_device_locked() const {
    // The pool call also settles the stream: an optional that was empty holds one afterwards, so
    // *stream may be used once a device block exists.
    device_block = CudaMemoryPool::getInstance().allocate(bytes, stream);
    if (zero_pending && !host_valid) {
        common::cuda::cudaAssert(device::memset_async(device_block, 0, bytes, *stream), source_file, wait_line, false);
        device_valid = true;
        zero_pending = false;
    }
}

void MemoryCudaOptimized::allocate_host_locked() const {
    // malloc(0) may return null, which the next line would take for a failed allocation, so an
    // empty buffer asks for one byte.
    host_copy = pinned ? CudaMemoryPool::getInstance().allocate_host(bytes) : std::malloc(bytes == 0 ? 1 : bytes);
    if (host_copy == nullptr) throw std::bad_alloc();
    if (zero_pending && !device_valid) {
        std::memset(host_copy, 0, bytes);
        host_valid = true;
        zero_pending = false;
    }
}

void MemoryCudaOptimized::release_host_locked() const {
    if (host_copy == nullptr) return;
    if (pinned)
        CudaMemoryPool::getInstance().release_host(host_copy, bytes);
    else
        std::free(host_copy);
    host_copy = nullptr;
    host_valid = false;
}

void MemoryCudaOptimized::copy_locked(void* destination, void const* source, int line) const {
    device::status result;
    // The kernel reaches the host bytes from the device, which takes pinned memory and unified
    // addressing. With both, 16777216 bytes still go through the kernel and one byte more goes
    // through memcpy_async. Completion is not awaited here: the caller follows with wait_locked or
    // sets copy_in_flight.
    if (bytes <= kernel_copy_limit && pinned && common::cudaUnifiedAddressing())
        result = device::launch(copy_bytes{static_cast<uint8_t*>(destination), static_cast<uint8_t const*>(source)},
                                bytes, *stream);
    else
        result = device::memcpy_async(destination, source, bytes, *stream);
    common::cuda::cudaAssert(result, source_file, line, false);
}

void MemoryCudaOptimized::wait_locked() const {
    common::cuda::cudaAssert(device::stream_synchronize(*stream), source_file, wait_line, false);
    copy_in_flight = false;
}

void MemoryCudaOptimized::make_device_current_locked(int upload_line, bool always_wait) const {
    // Read before allocating, because a zero fill in allocate_device_locked sets device_valid as
    // well, yet its memset still has to be waited for.
    bool const was_current = device_block != nullptr && device_valid;
    if (device_block == nullptr) allocate_device_locked();
    if (!device_valid && host_valid) {
        copy_locked(device_block, host_copy, upload_line);
        device_valid = true;
    }
    // A device copy that already was current needs no wait: device work on it is ordered on the stream.
    if (!was_current || always_wait) wait_locked();
}

void MemoryCudaOptimized::make_host_current_locked() const {
    // A download queued by synchronize has already set host_valid, so without this wait the caller
    // could read bytes that have not arrived. A queued upload still reads host_copy, which the
    // caller of get_mutable is about to overwrite.
    if (copy_in_flight) wait_locked();
    if (host_copy == nullptr) allocate_host_locked();
    if (!host_valid && device_valid) {
        copy_locked(host_copy, device_block, download_line);
        wait_locked();
    }
    // Bytes never written anywhere count as the host's from now on.
    host_valid = true;
}

void const* MemoryCudaOptimized::get_const() const {
    memory_lock lock(mutex);
    make_host_current_locked();
    return host_copy;
}

void* MemoryCudaOptimized::get_mutable() {
    memory_lock lock(mutex);
    make_host_current_locked();
    // The caller writes through the pointer after the lock is released, so the device copy is
    // declared stale in advance and the next device access uploads again.
    device_valid = false;
    return host_copy;
}

void const* MemoryCudaOptimized::get_const_device() const {
    memory_lock lock(mutex);
    make_device_current_locked(upload_for_reading_line, false);
    return device_block;
}

void* MemoryCudaOptimized::get_mutable_device() {
    memory_lock lock(mutex);
    // Waits even if the device copy was current, because release_host_locked below gives up memory
    // that a queued copy may still be using.
    make_device_current_locked(upload_for_writing_line, true);
    device_valid = true;
    release_host_locked();
    return device_block;
}

cudaStream_t MemoryCudaOptimized::get_cuda_stream() const {
    memory_lock lock(mutex);
    if (device_block == nullptr) allocate_device_locked();
    return *stream;
}

void MemoryCudaOptimized::synchronize(bool wait) {
    memory_lock lock(mutex);
    // Only a buffer with exactly one current side is copied; with both or neither current there is
    // nothing to transfer.
    if (host_valid && !device_valid) {
        if (device_block == nullptr) allocate_device_locked();
        copy_locked(device_block, host_copy, upload_for_reading_line);
        device_valid = true;
        copy_in_flight = true;
    } else if (device_valid && !host_valid) {
        if (host_copy == nullptr) allocate_host_locked();
        copy_locked(host_copy, device_block, download_line);
        host_valid = true;
        copy_in_flight = true;
    }
    if (wait && copy_in_flight) wait_locked();
}

void MemoryCudaOptimized::freeGpu(bool) {
    memory_lock lock(mutex);
    if (device_block == nullptr) return;
    // The device copy is never dropped while it holds the only current bytes.
    make_host_current_locked();
    if (copy_in_flight) wait_locked();
    CudaMemoryPool::getInstance().release(device_block, bytes, *stream);
    device_block = nullptr;
    device_valid = false;
}

bool MemoryCudaOptimized::is_on_host() const {
    memory_lock lock(mutex);
    return host_valid;
}

bool MemoryCudaOptimized::is_on_device() const {
    memory_lock lock(mutex);
    return device_valid;
}

}  // namespace vexlar::cuda::data
