#include "vexlar/device/device.hpp"

#include <atomic>
#include <mutex>

#ifdef HSPEX_HAVE_CUDA
#include <cuda_runtime_api.h>
#endif

namespace vexlar::device {
namespace {

std::atomic<bool> host_forced{false};
thread_local status host_last_error = success;

backend detect() {
#ifdef HSPEX_HAVE_CUDA
    int count = 0;
    if (cudaGetDeviceCount(&count) == cudaSuccess && count > 0) return backend::cuda;
    cudaGetLastError();  // the failed query must not linger as this thread's pending error
#endif
    return backend::none;
}

backend detected() {
    static std::once_flag once;
    static backend found = backend::none;
    std::call_once(once, [] { found = detect(); });
    return found;
}

}  // namespace

backend active_backend() { return host_forced.load() ? backend::host : detected(); }

void use_host_backend() { host_forced.store(true); }

bool cuda_compiled() {
#ifdef HSPEX_HAVE_CUDA
    return true;
#else
    return false;
#endif
}

status get_last_error() {
#ifdef HSPEX_HAVE_CUDA
    if (active_backend() == backend::cuda) return static_cast<status>(cudaGetLastError());
#endif
    status const last = host_last_error;
    host_last_error = success;
    return last;
}

void set_last_error(status code) { host_last_error = code; }

const char* error_string(status code) {
#ifdef HSPEX_HAVE_CUDA
    if (active_backend() == backend::cuda) return cudaGetErrorString(static_cast<cudaError_t>(code));
#endif
    switch (code) {
    case success: return "no error";
    case error_invalid_value: return "invalid argument";
    case error_memory_allocation: return "out of memory";
    case error_no_device: return "no CUDA-capable device is detected";
    case error_invalid_device: return "invalid device ordinal";
    case error_invalid_resource_handle: return "invalid resource handle";
    case error_not_ready: return "device not ready";
    case error_launch_failure: return "unspecified launch failure";
    case error_not_supported: return "operation not supported";
    default: return "unknown error";
    }
}

}  // namespace vexlar::device
