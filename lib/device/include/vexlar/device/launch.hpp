#pragma once
// Kernel launches through the device layer. A kernel is written once as a functor whose call operator,
// marked HSPEX_HOST_DEVICE, handles one index; the host back end runs it over the range on the calling
// thread, the CUDA back end launches it on the stream (see launch_cuda.cuh, which only .cu units include).
#include "vexlar/device/device.hpp"

#include <cstddef>

#if defined(__CUDACC__)
#define HSPEX_HOST_DEVICE __host__ __device__
#else
#define HSPEX_HOST_DEVICE
#endif

// The host back end's loops over a kernel's indices: cloned for AVX2 beside the baseline, the clone chosen
// once by the CPU at load; GCC also gets its dynamic vector cost model for them, since at -O2 it vectorises
// only loops whose trip count it knows. Clang (14) clones no templates and vectorises at -O2 anyway; the
// CUDA units run no host loop. ThreadSanitizer builds take the baseline: the clones' resolvers run at load,
// before its runtime has started.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__CUDACC__) && \
    !defined(__SANITIZE_THREAD__)
#define HSPEX_HOST_LOOP __attribute__((target_clones("avx2", "default"), optimize("vect-cost-model=dynamic")))
#else
#define HSPEX_HOST_LOOP
#endif

namespace vexlar::device {

namespace detail {

template <class Kernel>
HSPEX_HOST_LOOP void run_on_host(Kernel const& kernel, std::size_t count) {
    // A local copy: stores through the kernel's byte pointers cannot alias it, so its fields stay in registers.
    Kernel const local = kernel;
    for (std::size_t index = 0; index < count; ++index) local(index);
}

}  // namespace detail

// Defined in launch_cuda.cuh; each kernel's .cu unit instantiates it for its functor.
template <class Kernel>
status launch_on_cuda(Kernel const& kernel, std::size_t count, stream_t stream);

// Runs host() on the host back end and cuda() on the CUDA one (in builds with CUDA; elsewhere cuda() is never
// called, so what it names need not exist); without a back end, error_no_device.
template <class Host, class Cuda>
status on_backend(Host&& host, [[maybe_unused]] Cuda&& cuda) {
    switch (active_backend()) {
    case backend::host:
        return host();
    case backend::cuda:
#ifdef HSPEX_HAVE_CUDA
        return cuda();
#else
        break;
#endif
    case backend::none:
        break;
    }
    set_last_error(error_no_device);
    return error_no_device;
}

template <class Kernel>
status launch(Kernel const& kernel, std::size_t count, stream_t stream) {
    return on_backend(
        [&] {
            if (status const refused = host_call_status(host_call::launch, stream); refused != success)
                return refused;
            detail::run_on_host(kernel, count);
            return success;
        },
        [&] { return launch_on_cuda(kernel, count, stream); });
}

}  // namespace vexlar::device
