#pragma once
// The one layer through which the library talks to a GPU. Two back ends serve it: the CUDA runtime, taken
// when the library was built with CUDA and a device is present, and a host back end in which device memory
// is host memory and work completes in order on the calling thread. Without either, the library runs its
// host paths only. Calls return a status like the CUDA runtime does; they never throw.

namespace vexlar::device {

// Status codes; the values are the CUDA runtime's so that the CUDA back end passes them through unchanged.
enum status : int {
    success = 0,
    error_invalid_value = 1,
    error_memory_allocation = 2,
    error_no_device = 100,
    error_invalid_device = 101,
    error_invalid_resource_handle = 400,
    error_not_ready = 600,
    error_launch_failure = 719,
    error_not_supported = 801,
    error_unknown = 999,
};

enum class backend { none, host, cuda };

// The back end in use, decided on the first call (never at load time) unless a test chose the host one.
backend active_backend();

// Internal switch for tests: run every GPU path of the process on the host back end.
void use_host_backend();

// Whether this build contains the CUDA back end at all.
bool cuda_compiled();

// The calling thread's last error; reading it resets it, as cudaGetLastError does.
status get_last_error();

// Records a failure of the host back end as the calling thread's last error.
void set_last_error(status code);

// A short description of a status (the runtime's own text on the CUDA back end).
const char* error_string(status code);

}  // namespace vexlar::device
