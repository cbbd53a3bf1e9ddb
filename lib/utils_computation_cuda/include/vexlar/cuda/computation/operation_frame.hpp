#pragma once
// What every pixel operation does around its kernel: status checks, stream ordering, stream-ordered device
// memory (for small host tables and scratch) and checked launches.
#include "vexlar/device/launch.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vexlar::cuda::computation::frame {

// The caller's file and line, taken where a defaulted `call_site::here()` is used. std::source_location would
// do, but clang 14 over libstdc++ has no <source_location>; every compiler that builds the library has these
// built-ins.
struct call_site {
    char const* file;
    int line;
    static constexpr call_site here(char const* file = __builtin_FILE(), int line = __builtin_LINE()) {
        return {file, line};
    }
};

// Raises exception_cuda_general_failure for a failed status (or one left pending on this thread), reporting
// the caller's position from "lib/" on.
void check(device::status status, call_site where = call_site::here());

// `waiting` waits for the work queued so far on each of `others`; a stream never waits for itself.
void wait_for_streams(device::stream_t waiting, std::span<device::stream_t const> others);
// Each of `waiting` waits for the work queued so far on `other`.
void streams_wait_for(std::span<device::stream_t const> waiting, device::stream_t other);

// Runs `queue` after the work queued so far on every source stream, then makes each source stream wait for
// the work stream, so that a caller may release or overwrite a source as soon as the call returns.
template <class Queue>
void ordered_after_sources(device::stream_t work, std::span<device::stream_t const> sources, Queue&& queue) {
    wait_for_streams(work, sources);
    queue();
    streams_wait_for(sources, work);
}

template <class Kernel>
void launch_checked(Kernel const& kernel, std::uint64_t count, device::stream_t work,
                    call_site where = call_site::here()) {
    check(device::launch(kernel, count, work), where);
}

// Calls use(device address) with `bytes` of stream-ordered device memory, released on the work stream behind
// what `use` queued, also when it fails.
template <class Use>
void with_device_block(std::size_t bytes, device::stream_t work, Use&& use) {
    void* block = nullptr;
    check(device::malloc_async(&block, bytes, work));
    try {
        use(block);
    } catch (...) {
        // The first failure is the one to report.
        if (device::free_async(block, work) != device::success) device::get_last_error();
        throw;
    }
    check(device::free_async(block, work));
}

// Calls queue(device address) with a copy of `table` in stream-ordered device memory (see with_device_block).
template <class Element, class Queue>
void with_device_copy(std::vector<Element> const& table, device::stream_t work, Queue&& queue) {
    std::size_t const bytes = table.size() * sizeof(Element);
    with_device_block(bytes, work, [&](void* block) {
        check(device::memcpy_async(block, table.data(), bytes, work));
        queue(static_cast<Element const*>(block));
    });
}

}  // namespace vexlar::cuda::computation::frame
