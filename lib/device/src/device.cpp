/*
 * Carries out memory, stream, event and device queries either through the CUDA runtime or with
 * plain host memory, whichever back end the process settled on. A call first offers itself to
 * CUDA, returning at once when that is in use; otherwise on_host() runs the host work, or reports
 * error_no_device if no back end was found. Host operations finish before they return, so stream
 * order is simply call order. Host failures are also kept per thread for get_last_error(). Several
 * host operations pass through host_call_status(), where a test can log them or make one fail.
 */
#include "vexlar/device/device.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/thread_state.hpp"
#include "vexlar/threads/mutex.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef HSPEX_HAVE_CUDA
#include <cuda_runtime_api.h>
#endif

namespace vexlar::device {
namespace {

// The back end is fixed at its first use (or by use_host_backend() before that) and never changes after,
// so that no memory is released by a back end other than the one that made it.
threads::mutex choosing;
// Set with release and read with acquire, so a thread that sees true also sees the final in_use
// without taking the lock.
std::atomic<bool> chosen{false};
backend in_use = backend::none;  // written once under `choosing`, before `chosen` is set
// Per thread and cleared by reading, as the CUDA runtime keeps its own last error.
thread_local status host_last_error = success;

struct host_instruments {
    bool tracing = false;
    std::vector<traced_call> calls;
    // Means something only while `failure` is not success; success there marks that nothing is
    // armed.
    host_call failing = host_call::launch;
    status failure = success;
    unsigned int passing = 0;  // calls of that kind let through before the failure
};
// Per thread, outliving the thread-locals: the exit handler runs on the main thread after they were destroyed. Only a
// test that traces fills it, on its own thread.
host_instruments& instruments() {
    static threads::thread_state<host_instruments> state;
    return state.get();
}

// Never answers `host`: a machine without a device gets `none`, and the host back end must be
// asked for through use_host_backend().
backend detect() {
#ifdef HSPEX_HAVE_CUDA
    int count = 0;
    if (cudaGetDeviceCount(&count) == cudaSuccess && count > 0) return backend::cuda;
    cudaGetLastError();  // the failed query must not linger as this thread's pending error
#endif
    return backend::none;
}

// Handles of the host back end: distinct addresses that stand for streams and events.
struct host_stream {};
// An empty struct still takes up storage, so two live objects made with new have different
// addresses and the handles can be told apart.
struct host_event {};

// Records the code as well as returning it, so that a caller who ignores the return value still
// finds it through get_last_error().
status fail(status code) {
    set_last_error(code);
    return code;
}

#ifdef HSPEX_HAVE_CUDA
// The cast relies on status using the numeric values of cudaError_t; error_string() casts the
// other way on the same ground.
status passed(cudaError_t code) { return static_cast<status>(code); }
#endif

// Work the host back end does when no device is used: none at all without a back end.
template <class HostWork>
status on_host(HostWork&& work) {
    // Refuses `none` as well as `cuda`; with CUDA in use the callers have already returned before
    // they get here.
    if (active_backend() != backend::host) return fail(error_no_device);
    return work();
}

status host_allocate(void** pointer, std::size_t bytes) {
    // malloc(0) may return null, which would read as out of memory, so an empty request takes one
    // byte and yields a real block that must be freed like the others.
    if (pointer == nullptr) return fail(error_invalid_value);
    *pointer = std::malloc(bytes == 0 ? 1 : bytes);
    return *pointer != nullptr ? success : fail(error_memory_allocation);
}

// Releasing null succeeds, since std::free ignores it.
status host_free(void* pointer) {
    std::free(pointer);
    return success;
}

#ifdef HSPEX_HAVE_CUDA
bool on_cuda() { return active_backend() == backend::cuda; }
#endif

}  // namespace

// Double-checked: the usual path is one atomic load, and only callers arriving before the choice
// is made take the lock.
backend active_backend() {
    if (chosen.load(std::memory_order_acquire)) return in_use;
    std::lock_guard const lock(choosing);
    // Another thread may have chosen while this one waited for the lock. The mutex already orders
    // the two, so a relaxed load is enough.
    if (!chosen.load(std::memory_order_relaxed)) {
        in_use = detect();
        // Must come after in_use is written, or a reader skipping the lock could return the old
        // value.
        chosen.store(true, std::memory_order_release);
    }
    return in_use;
}

// Must run before anything asks for the active back end, because even a bare active_backend() call
// settles the choice. Repeating it while the host back end is in use does nothing.
void use_host_backend() {
    std::lock_guard const lock(choosing);
    if (chosen.load(std::memory_order_relaxed)) {
        if (in_use == backend::host) return;
        throw common::exception_invalid_state(
            translate("The host back end can no longer be chosen: another back end is already in use."), 1);
    }
    in_use = backend::host;
    chosen.store(true, std::memory_order_release);
}

bool cuda_compiled() {
#ifdef HSPEX_HAVE_CUDA
    return true;
#else
    return false;
#endif
}

// Reading clears: a second call returns success unless something failed in between.
status get_last_error() {
#ifdef HSPEX_HAVE_CUDA
    if (active_backend() == backend::cuda) return static_cast<status>(cudaGetLastError());
#endif
    status const last = host_last_error;
    host_last_error = success;
    return last;
}

// Replaces an earlier unread error of this thread. get_last_error() looks at this value only when
// CUDA is not in use.
void set_last_error(status code) { host_last_error = code; }

// Switching on starts an empty log; switching off keeps it, so that it can still be read
// afterwards.
void trace_host_calls(bool on) {
    instruments().tracing = on;
    if (on) instruments().calls.clear();
}

std::vector<traced_call> traced_host_calls() { return instruments().calls; }

// Arms a single failure for the calling thread, replacing one still armed. With `after` 2, two
// calls of that kind succeed and the third returns `code`; calls of other kinds are neither
// counted nor refused.
void fail_next_host_call(host_call call, status code, unsigned int after) {
    instruments().failing = call;
    instruments().failure = code;
    instruments().passing = after;
}

// Host operations ask this before doing their work and give up on anything but success. A refused
// call is not logged, because the failure is returned before the trace is written.
status host_call_status(host_call call, stream_t stream) {
    if (instruments().failure != success && instruments().failing == call) {
        if (instruments().passing == 0) {
            status const injected = instruments().failure;
            // Disarms before reporting, so the next call of this kind goes through again.
            instruments().failure = success;
            return fail(injected);
        }
        --instruments().passing;
    }
    if (instruments().tracing) instruments().calls.push_back({call, stream});
    return success;
}

// The host texts are literals, so the returned pointer stays valid and is not to be freed.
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

namespace vexlar::device {

#ifdef HSPEX_HAVE_CUDA
// Returns from the enclosing function when CUDA is in use, and otherwise falls through to the host
// branch below it. In a build without CUDA it expands to nothing, so its argument is not compiled
// and the cuda* names need not exist; parameters used only there are marked maybe_unused.
#define HSPEX_ON_CUDA(call) \
    if (on_cuda()) return passed(call)
#else
#define HSPEX_ON_CUDA(call)
#endif

status malloc_device(void** pointer, std::size_t bytes) {
    HSPEX_ON_CUDA(cudaMalloc(pointer, bytes));
    return on_host([&] { return host_allocate(pointer, bytes); });
}

status free_device(void* pointer) {
    HSPEX_ON_CUDA(cudaFree(pointer));
    return on_host([&] { return host_free(pointer); });
}

status malloc_pinned(void** pointer, std::size_t bytes) {
    HSPEX_ON_CUDA(cudaMallocHost(pointer, bytes));
    return on_host([&] { return host_allocate(pointer, bytes); });
}

// Pinned memory has its own CUDA release call, so it must not go to free_device(), even though the
// host branches are the same.
status free_pinned(void* pointer) {
    HSPEX_ON_CUDA(cudaFreeHost(pointer));
    return on_host([&] { return host_free(pointer); });
}

status malloc_managed(void** pointer, std::size_t bytes) {
    HSPEX_ON_CUDA(cudaMallocManaged(pointer, bytes));
    return on_host([&] { return host_allocate(pointer, bytes); });
}

status free_managed(void* pointer) {
    HSPEX_ON_CUDA(cudaFree(pointer));
    return on_host([&] { return host_free(pointer); });
}

status mem_get_info(std::size_t* free_bytes, std::size_t* total_bytes) {
    HSPEX_ON_CUDA(cudaMemGetInfo(free_bytes, total_bytes));
    return on_host([&] {
        // The host back end has no memory budget of its own to report.
        *free_bytes = *total_bytes = SIZE_MAX;
        return success;
    });
}

status memcpy_async(void* destination, void const* source, std::size_t bytes, stream_t stream) {
    HSPEX_ON_CUDA(cudaMemcpyAsync(destination, source, bytes, cudaMemcpyDefault, stream));
    return on_host([&] {
        // Asked first, so that an injected failure leaves the destination untouched.
        if (status const refused = host_call_status(host_call::memcpy, stream); refused != success) return refused;
        // memmove allows the ranges to overlap. Zero bytes are skipped because the pointers may
        // then be null, which memmove does not permit even for an empty copy.
        if (bytes != 0) std::memmove(destination, source, bytes);
        return success;
    });
}

// As with std::memset, only the low byte of `value` is used and is repeated in each byte.
status memset_async(void* destination, int value, std::size_t bytes, stream_t stream) {
    HSPEX_ON_CUDA(cudaMemsetAsync(destination, value, bytes, stream));
    return on_host([&] {
        if (status const refused = host_call_status(host_call::memset, stream); refused != success) return refused;
        if (bytes != 0) std::memset(destination, value, bytes);
        return success;
    });
}

status malloc_async(void** pointer, std::size_t bytes, stream_t stream) {
    HSPEX_ON_CUDA(cudaMallocAsync(pointer, bytes, stream));
    return on_host([&] {
        if (status const refused = host_call_status(host_call::malloc_async, stream); refused != success)
            return refused;
        return host_allocate(pointer, bytes);
    });
}

status free_async(void* pointer, stream_t stream) {
    HSPEX_ON_CUDA(cudaFreeAsync(pointer, stream));
    return on_host([&] {
        // An injected failure is reported, but the block is released all the same: a test of the failure path
        // must not leave host memory behind.
        status const refused = host_call_status(host_call::free_async, stream);
        host_free(pointer);
        return refused;
    });
}

status stream_create(stream_t* stream) {
    HSPEX_ON_CUDA(cudaStreamCreateWithFlags(stream, cudaStreamDefault));
    return on_host([&] {
        *stream = reinterpret_cast<stream_t>(new host_stream);
        return success;
    });
}

status stream_destroy(stream_t stream) {
    HSPEX_ON_CUDA(cudaStreamDestroy(stream));
    return on_host([&] {
        delete reinterpret_cast<host_stream*>(stream);
        return success;
    });
}

// Host work was finished by the call that queued it, so there is nothing to wait for.
status stream_synchronize([[maybe_unused]] stream_t stream) {
    HSPEX_ON_CUDA(cudaStreamSynchronize(stream));
    return on_host([] { return success; });
}

status stream_get_flags([[maybe_unused]] stream_t stream, unsigned int* flags) {
    HSPEX_ON_CUDA(cudaStreamGetFlags(stream, flags));
    return on_host([&] {
        *flags = 0;
        return success;
    });
}

status stream_wait_event(stream_t stream, event_t event) {
    HSPEX_ON_CUDA(cudaStreamWaitEvent(stream, event, 0));
    return on_host([&] {
        // Checked before host_call_status(), so a call without an event neither uses up an
        // injected failure nor appears in the trace.
        if (event == nullptr) return fail(error_invalid_resource_handle);
        return host_call_status(host_call::stream_wait_event, stream);
    });
}

status event_create(event_t* event) {
    HSPEX_ON_CUDA(cudaEventCreate(event));
    return on_host([&] {
        *event = reinterpret_cast<event_t>(new host_event);
        return success;
    });
}

status event_destroy(event_t event) {
    HSPEX_ON_CUDA(cudaEventDestroy(event));
    return on_host([&] {
        delete reinterpret_cast<host_event*>(event);
        return success;
    });
}

status event_record(event_t event, stream_t stream) {
    HSPEX_ON_CUDA(cudaEventRecord(event, stream));
    return on_host([&] {
        if (event == nullptr) return fail(error_invalid_resource_handle);
        return host_call_status(host_call::event_record, stream);
    });
}

status event_synchronize(event_t event) {
    HSPEX_ON_CUDA(cudaEventSynchronize(event));
    return on_host([&] { return event != nullptr ? success : fail(error_invalid_resource_handle); });
}

// Without a back end it writes 0 as well as returning the error, so the count is usable even if
// the status is ignored.
status device_count(int* count) {
    switch (active_backend()) {
    case backend::cuda:
#ifdef HSPEX_HAVE_CUDA
        return passed(cudaGetDeviceCount(count));
#else
        // detect() cannot answer `cuda` in such a build; the case ends in the no-device result.
        break;
#endif
    case backend::host: *count = 1; return success;
    case backend::none: break;
    }
    *count = 0;
    return fail(error_no_device);
}

status get_device_properties(device_properties* properties, int device) {
#ifdef HSPEX_HAVE_CUDA
    if (on_cuda()) {
        cudaDeviceProp found{};
        status const result = passed(cudaGetDeviceProperties(&found, device));
        // The caller's structure is filled only after the query succeeded, so a failure leaves it
        // as it was.
        if (result != success) return result;
        properties->total_memory = found.totalGlobalMem;
        properties->shared_memory_per_block = found.sharedMemPerBlock;
        properties->multiprocessor_count = found.multiProcessorCount;
        properties->max_threads_per_multiprocessor = found.maxThreadsPerMultiProcessor;
        properties->max_threads_per_block = found.maxThreadsPerBlock;
        properties->compute_capability_major = found.major;
        properties->compute_capability_minor = found.minor;
        properties->unified_addressing = found.unifiedAddressing != 0;
        // A device with at least one copy engine can transfer while a kernel runs.
        properties->concurrent_copy_and_execute = found.asyncEngineCount > 0;
        return success;
    }
#endif
    return on_host([&] {
        if (device != 0) return fail(error_invalid_device);
        // The host "device" shares the host's address space and overlaps nothing it could not.
        *properties = device_properties{};
        properties->unified_addressing = true;
        properties->concurrent_copy_and_execute = true;
        return success;
    });
}

// Applies to the default pool of device 0. The runtime takes the attribute by address and expects
// a 64-bit value, hence the parameter's type.
status set_default_mem_pool_release_threshold([[maybe_unused]] std::uint64_t bytes) {
#ifdef HSPEX_HAVE_CUDA
    if (on_cuda()) {
        cudaMemPool_t pool = nullptr;
        status const result = passed(cudaDeviceGetDefaultMemPool(&pool, 0));
        if (result != success) return result;
        return passed(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &bytes));
    }
#endif
    // Host blocks come straight from malloc, without a pool to set, so this succeeds and ignores
    // the value.
    return on_host([] { return success; });
}

#undef HSPEX_ON_CUDA

}  // namespace vexlar::device
