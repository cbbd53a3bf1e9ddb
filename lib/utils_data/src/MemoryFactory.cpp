/*
 * Chooses the memory class behind a buffer from the kind requested and from whether CUDA is in
 * use. Without CUDA a valid request for either CUDA kind falls back to host memory, so callers
 * need not check first. The copying functions build on the plain create and fill the new buffer
 * through its host pointer.
 */
#include "vexlar/data/MemoryFactory.h"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/cuda/data/MemoryCudaManaged.h"
#include "vexlar/cuda/data/MemoryCudaOptimized.h"
#include "vexlar/data/MemoryHost.h"

#include <cstring>

namespace vexlar::data {

int32_t MemoryFactory::kind_for(FactoryArgs const& args) {
    // The kind is checked first so that a bad one fails alike on machines with and without CUDA.
    if (args.type < 0 || args.type > 2) throw common::exception_invalid_state(translate("invalid state exception"), 1);
    return common::cudaUse(false) ? args.type : 0;
}

std::shared_ptr<IMemory> MemoryFactory::create(std::size_t bytes, FactoryArgs args) {
    switch (kind_for(args)) {
    case 1: return std::make_shared<cuda::data::MemoryCudaManaged>(bytes, args.stream, args.zero);
    case 2: return std::make_shared<cuda::data::MemoryCudaOptimized>(bytes, args.pinned, args.stream, args.zero);
    default: return std::make_shared<MemoryHostTyped>(bytes, args.zero);
    }
}

std::shared_ptr<IMemory> MemoryFactory::create_reused(std::size_t bytes, FactoryArgs args) {
    // Pooled blocks come back with their old contents, so a request for zeroed memory must go
    // through create instead.
    if (kind_for(args) == 0 && !args.zero) return std::make_shared<MemoryHostPooled>(bytes);
    return create(bytes, std::move(args));
}

std::shared_ptr<IMemory> MemoryFactory::create_from(void const* data, std::size_t bytes, FactoryArgs args) {
    // Null is accepted together with a size of 0; the copy is then skipped, since memcpy must not
    // be given a null pointer.
    if (data == nullptr && bytes != 0)
        throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    args.zero = false;  // every byte is written below
    auto memory = create(bytes, std::move(args));
    if (bytes != 0) std::memcpy(memory->get_mutable(), data, bytes);
    return memory;
}

std::shared_ptr<IMemory> MemoryFactory::copy(std::shared_ptr<IMemory> const& source, FactoryArgs args) {
    if (!source) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    return create_from(source->get_const(), source->get_size(), std::move(args));
}

}  // namespace vexlar::data
