#include "vexlar/data/MemoryHost.h"

#include "vexlar/common/exceptions.hpp"

namespace vexlar::data {

MemoryHost::MemoryHost(void* data, std::size_t bytes, char const* no_device_text)
    : data(data), bytes(bytes), no_device_text(no_device_text) {}

void const* MemoryHost::get_const_device() const {
    throw common::exception_implementation_error(translate(no_device_text), 1);
}

void* MemoryHost::get_mutable_device() {
    throw common::exception_implementation_error(translate(no_device_text), 1);
}

// Both kinds raise the owning kind's text here.
cudaStream_t MemoryHost::get_cuda_stream() const {
    throw common::exception_implementation_error(translate("MemoryHostTyped has no cuda stream to get!"), 1);
}

MemoryHostTyped::MemoryHostTyped(std::size_t bytes, bool zero)
    : MemoryHostTyped(zero ? std::make_unique<std::byte[]>(bytes) : std::make_unique_for_overwrite<std::byte[]>(bytes),
                      bytes) {}

MemoryHostTyped::MemoryHostTyped(std::unique_ptr<std::byte[]> buffer, std::size_t bytes)
    : MemoryHost(buffer.get(), bytes, "MemoryHostTyped has no device pointer to get!"), buffer(std::move(buffer)) {}

MemoryHostNoOwnership::MemoryHostNoOwnership(void* data, std::size_t bytes)
    : MemoryHost(data, bytes, "MemoryHostNoOwnership has no device pointer to get!") {}

}  // namespace vexlar::data
