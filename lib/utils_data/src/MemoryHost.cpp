#include "vexlar/data/MemoryHost.h"

#include "vexlar/common/exceptions.hpp"

#include <cstring>

namespace vexlar::data {
namespace {

[[noreturn]] void no_stream() {
    throw common::exception_implementation_error(translate("MemoryHostTyped has no cuda stream to get!"), 1);
}

}  // namespace

MemoryHostTyped::MemoryHostTyped(std::size_t bytes, bool zero)
    : bytes(bytes), buffer(zero ? std::make_unique<std::byte[]>(bytes) : std::make_unique_for_overwrite<std::byte[]>(bytes)) {}

void const* MemoryHostTyped::get_const() const { return buffer.get(); }

void* MemoryHostTyped::get_mutable() { return buffer.get(); }

void const* MemoryHostTyped::get_const_device() const {
    throw common::exception_implementation_error(translate("MemoryHostTyped has no device pointer to get!"), 1);
}

void* MemoryHostTyped::get_mutable_device() {
    throw common::exception_implementation_error(translate("MemoryHostTyped has no device pointer to get!"), 1);
}

cudaStream_t MemoryHostTyped::get_cuda_stream() const { no_stream(); }

MemoryHostNoOwnership::MemoryHostNoOwnership(void* data, std::size_t bytes) : data(data), bytes(bytes) {}

void const* MemoryHostNoOwnership::get_const_device() const {
    throw common::exception_implementation_error(translate("MemoryHostNoOwnership has no device pointer to get!"), 1);
}

void* MemoryHostNoOwnership::get_mutable_device() {
    throw common::exception_implementation_error(translate("MemoryHostNoOwnership has no device pointer to get!"), 1);
}

cudaStream_t MemoryHostNoOwnership::get_cuda_stream() const { no_stream(); }

}  // namespace vexlar::data
