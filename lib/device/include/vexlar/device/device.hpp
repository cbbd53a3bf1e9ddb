#pragma once
// The one layer through which the library talks to a GPU. Two back ends serve it: the CUDA runtime, taken
// when the library was built with CUDA and a device is present, and a host back end in which device memory
// is host memory and work completes in order on the calling thread. Without either, the library runs its
// host paths only. Calls return a status like the CUDA runtime does; apart from use_host_backend() they never
// throw.

#include <cstddef>
#include <cstdint>
#include <vector>

// The runtime's opaque handle types, declared alike so that host code needs no CUDA header.
struct CUstream_st;
struct CUevent_st;

namespace vexlar::device {

using stream_t = CUstream_st*;
using event_t = CUevent_st*;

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

// Internal switch for tests: run every GPU path of the process on the host back end. Call it before the
// first use of the device layer; once another back end is in use it raises exception_invalid_state.
void use_host_backend();

// Whether this build contains the CUDA back end at all.
bool cuda_compiled();

// The calling thread's last error; reading it resets it, as cudaGetLastError does.
status get_last_error();

// Records a failure of the host back end as the calling thread's last error.
void set_last_error(status code);

// A short description of a status (the runtime's own text on the CUDA back end).
const char* error_string(status code);

// Memory. Device, pinned and managed blocks are plain host memory on the host back end.
status malloc_device(void** pointer, std::size_t bytes);
status free_device(void* pointer);
status malloc_pinned(void** pointer, std::size_t bytes);
status free_pinned(void* pointer);
status malloc_managed(void** pointer, std::size_t bytes);
status free_managed(void* pointer);
status mem_get_info(std::size_t* free_bytes, std::size_t* total_bytes);
// Stream-ordered device memory: usable by work queued on the stream after the allocation, given back once
// the work queued before the release has finished.
status malloc_async(void** pointer, std::size_t bytes, stream_t stream);
status free_async(void* pointer, stream_t stream);

// Copies between any two addresses (the runtime infers the direction) and byte fills, ordered on a stream.
status memcpy_async(void* destination, void const* source, std::size_t bytes, stream_t stream);
status memset_async(void* destination, int value, std::size_t bytes, stream_t stream);

// Streams. On the host back end work completes before the call returns, so waiting is immediate.
status stream_create(stream_t* stream);
status stream_destroy(stream_t stream);
status stream_synchronize(stream_t stream);
status stream_get_flags(stream_t stream, unsigned int* flags);
status stream_wait_event(stream_t stream, event_t event);

// Events.
status event_create(event_t* event);
status event_destroy(event_t event);
status event_record(event_t event, stream_t stream);
status event_synchronize(event_t event);

// Devices.
struct device_properties {
    std::size_t total_memory = 0;
    std::size_t shared_memory_per_block = 0;
    int multiprocessor_count = 0;
    int max_threads_per_multiprocessor = 0;
    int max_threads_per_block = 0;
    int compute_capability_major = 0;
    int compute_capability_minor = 0;
    bool unified_addressing = false;
    bool concurrent_copy_and_execute = false;
};

status device_count(int* count);
status get_device_properties(device_properties* properties, int device);
// Sets how much freed stream-ordered memory device 0's default pool keeps before giving it back.
status set_default_mem_pool_release_threshold(std::uint64_t bytes);

// Test instruments of the host back end, for the calling thread only: a log of the calls that queue work or
// order streams, and a failure injected into the next call of one kind (that call then does nothing).
enum class host_call {
    launch,
    reduce,
    sort,
    memcpy,
    memset,
    malloc_async,
    free_async,
    event_record,
    stream_wait_event
};
struct traced_call {
    host_call call;
    stream_t stream;  // the stream the call queues on (for an event record, the recorded stream)
    bool operator==(traced_call const&) const = default;
};
// Starts a new log (true) or stops logging (false).
void trace_host_calls(bool on);
std::vector<traced_call> traced_host_calls();
// Makes the next call of that kind fail with `code`, or the one after `after` such calls have passed.
void fail_next_host_call(host_call call, status code, unsigned int after = 0);
// What the host back end runs before each such call: logs it and returns the failure injected for it.
status host_call_status(host_call call, stream_t stream);

}  // namespace vexlar::device
