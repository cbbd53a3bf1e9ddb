/*
 * Allocates and slices the buffers once, up front, and returns a named callable that only copies,
 * so setup stays out of the timed runs.
 */
#pragma once
// The floor of work spread over the "Processing" pool: a memcpy of as many bytes, in one slice per worker, reported
// under `name`.
#include "vexlar/baltora_common/processing_thread_pool.hpp"

#include "hspex_test/paired_timing.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

inline hspex_test::baseline pooled_memcpy(std::size_t bytes, std::size_t workers, std::string name = "memcpy") {
    struct slice {
        unsigned char const* from;
        unsigned char* to;
        std::size_t bytes;
    };
    struct buffers {
        std::vector<unsigned char> source, target;
        std::vector<slice> slices;
    };
    // The slices point into these two vectors, which must not be resized; shared ownership lets
    // copies of the callable use the same buffers.
    auto const held =
        std::make_shared<buffers>(buffers{std::vector<unsigned char>(bytes, 1), std::vector<unsigned char>(bytes), {}});
    // Rounded up, so `workers` must be at least 1: 10 bytes on 4 workers give slices of 3, 3, 3
    // and 1, while 9 on 8 give only five.
    std::size_t const part = (bytes + workers - 1) / workers;
    for (std::size_t start = 0; start < bytes; start += part)
        held->slices.push_back(
            {held->source.data() + start, held->target.data() + start, std::min(part, bytes - start)});
    // The pool is fetched here, not per run, so it must be sized beforehand.
    return {std::move(name), [held, pool = vexlar::baltora_common::getProcessingThreadPool()] {
                vexlar::common::runOnThreadPool(
                    held->slices, [](slice const& one) { std::memcpy(one.to, one.from, one.bytes); }, pool, true);
                benchmark::DoNotOptimize(held->target.data());
            }};
}
