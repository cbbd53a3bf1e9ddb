/*
 * Fills a stream context for NPP from a stream and the properties of device 0. The properties are
 * queried once per process and shared by later calls, while the stream flags are asked for each
 * time.
 */
#include "vexlar/cuda/data/NppContext.h"

#include <mutex>

namespace vexlar::common::cuda {
namespace {

device::device_properties const& device_zero() {
    static std::once_flag once;
    static device::device_properties found;
    std::call_once(once, [] {
        // A failed query is not repeated, since call_once counts it as done; later contexts then
        // carry the default values set here.
        if (device::get_device_properties(&found, 0) != device::success) {
            found = {};
            device::get_last_error();
        }
    });
    return found;
}

}  // namespace

NppStreamContext getNppContext(cudaStream_t stream) {
    auto const& properties = device_zero();
    NppStreamContext context;
    context.hStream = stream;
    context.nMultiProcessorCount = properties.multiprocessor_count;
    context.nMaxThreadsPerMultiProcessor = properties.max_threads_per_multiprocessor;
    context.nMaxThreadsPerBlock = properties.max_threads_per_block;
    context.nSharedMemPerBlock = properties.shared_memory_per_block;
    context.nCudaDevAttrComputeCapabilityMajor = properties.compute_capability_major;
    context.nCudaDevAttrComputeCapabilityMinor = properties.compute_capability_minor;
    if (device::stream_get_flags(stream, &context.nStreamFlags) != device::success) {
        context.nStreamFlags = 0;
        device::get_last_error();
    }
    return context;
}

}  // namespace vexlar::common::cuda
