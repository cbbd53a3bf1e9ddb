/*
 * Passes device statuses with their call site to cudaAssert, and makes one stream wait for several
 * others, or several for one.
 */
#include "vexlar/cuda/computation/operation_frame.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/cuda/data/MemoryCudaOptimized.h"

#include <string>
#include <string_view>

namespace vexlar::cuda::computation::frame {

void check(device::status status, call_site where) {
    std::string_view path = where.file;
    // Cuts the path at its last /lib/: /build/lib/a/b.cpp is reported as lib/a/b.cpp, and a path
    // without it stays whole.
    if (auto const library = path.rfind("/lib/"); library != std::string_view::npos) path.remove_prefix(library + 1);
    common::cuda::cudaAssert(status, std::string(path).c_str(), where.line, false);
}

void wait_for_streams(device::stream_t waiting, std::span<device::stream_t const> others) {
    for (device::stream_t const other : others) data::MemoryCudaOptimized::wait_for_stream(waiting, other);
}

void streams_wait_for(std::span<device::stream_t const> waiting, device::stream_t other) {
    for (device::stream_t const each : waiting) data::MemoryCudaOptimized::wait_for_stream(each, other);
}

}  // namespace vexlar::cuda::computation::frame
