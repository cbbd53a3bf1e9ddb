#pragma once
// Chooses the memory of an array by the caller's arguments and by whether the library computes with CUDA.
#include "vexlar/data/IMemory.h"

#include <memory>
#include <optional>

namespace vexlar::data {

class MemoryFactory {
public:
    struct FactoryArgs {
        int32_t type = 0;                    // 0 host, 1 CUDA managed, 2 CUDA optimised
        bool pinned = false;                 // kind 2 only: the host copy comes from the pinned host pool
        std::optional<cudaStream_t> stream;  // kind 2 without one takes a stream from the pools at first use
        bool zero = false;
    };
    // Plain host memory, not zero-filled.
    static FactoryArgs host_args() { return {}; }

    // Raises exception_invalid_state for a kind other than 0, 1, 2 (on every machine, with or without CUDA).
    static std::shared_ptr<IMemory> create(std::size_t bytes, FactoryArgs args);
    // As create, but memory of kind 0 that need not be zero-filled comes from the pool of host blocks
    // (MemoryHostPooled): for outputs made again and again at one size.
    static std::shared_ptr<IMemory> create_reused(std::size_t bytes, FactoryArgs args);
    // New memory holding a copy of `bytes` host bytes at `data`.
    static std::shared_ptr<IMemory> create_from(void const* data, std::size_t bytes, FactoryArgs args);
    static std::shared_ptr<IMemory> copy(std::shared_ptr<IMemory> const& source, FactoryArgs args);
    // The kind of memory create() makes for these arguments (0 for every kind while CUDA is not in use).
    static int32_t kind_for(FactoryArgs const& args);
};

}  // namespace vexlar::data
