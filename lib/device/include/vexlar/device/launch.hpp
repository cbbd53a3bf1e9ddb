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
// only loops whose trip count it knows. Kernels that call fmaf get a clone with FMA instructions instead
// (x86-64-v3: AVX2 and FMA), so that fmaf is one instruction, not a call into libm; it rounds once either way,
// so the bits stay. Only kernels compiled without contraction into fused multiply-adds may ask for it, since
// the clone would contract their other products too. Clang (14) clones no templates and vectorises at -O2
// anyway; the CUDA units run no host loop. ThreadSanitizer builds take the baseline: the clones' resolvers
// run at load, before its runtime has started.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__CUDACC__) && \
    !defined(__SANITIZE_THREAD__)
#define HSPEX_HOST_LOOP __attribute__((target_clones("avx2", "default"), optimize("vect-cost-model=dynamic")))
#define HSPEX_HOST_FMA_LOOP \
    __attribute__((target_clones("arch=x86-64-v3", "default"), optimize("vect-cost-model=dynamic")))
// Unrolls a loop over the lanes of a kernel's host group (see run_on_host), so that the vectoriser packs them.
#define HSPEX_HOST_LANES _Pragma("GCC unroll 16")
#else
#define HSPEX_HOST_LOOP
#define HSPEX_HOST_FMA_LOOP
#define HSPEX_HOST_LANES
#endif

namespace vexlar::device {

namespace detail {

// A kernel may declare
//   static constexpr bool host_fma = true;          // it calls fmaf: run it in the FMA clone
//   static constexpr std::size_t host_group = N;    // with [[gnu::always_inline]] void group(std::size_t first) const
// where group(first) gives the bits of operator() on first ... first + N - 1, each index in its own lane of
// vectors; the host loop then takes whole groups and the rest one by one. Or, for a loop of its own (intrinsics
// behind a check of the CPU),
//   std::size_t host_prefix(std::size_t count) const;
// which runs the leading indices, as many as it returns, with the bits of operator(); the host loop does the
// rest. The CUDA back end runs operator().
template <class Kernel>
[[gnu::always_inline]] inline void run_indices(Kernel const& kernel, std::size_t index, std::size_t count) {
    if constexpr (requires { Kernel::host_group; })
        for (; count - index >= Kernel::host_group; index += Kernel::host_group) kernel.group(index);
    for (; index < count; ++index) kernel(index);
}

// A local copy: stores through the kernel's byte pointers cannot alias it, so its fields stay in registers.
template <class Kernel>
HSPEX_HOST_LOOP void run_on_host_plain(Kernel const& kernel, std::size_t first, std::size_t count) {
    Kernel const local = kernel;
    run_indices(local, first, count);
}

template <class Kernel>
HSPEX_HOST_FMA_LOOP void run_on_host_fma(Kernel const& kernel, std::size_t first, std::size_t count) {
    Kernel const local = kernel;
    run_indices(local, first, count);
}

template <class Kernel>
void run_on_host(Kernel const& kernel, std::size_t count) {
    std::size_t first = 0;
    if constexpr (requires { kernel.host_prefix(count); }) first = kernel.host_prefix(count);
    if constexpr (requires { requires Kernel::host_fma; })
        run_on_host_fma(kernel, first, count);
    else
        run_on_host_plain(kernel, first, count);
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
    case backend::host: return host();
    case backend::cuda:
#ifdef HSPEX_HAVE_CUDA
        return cuda();
#else
        break;
#endif
    case backend::none: break;
    }
    set_last_error(error_no_device);
    return error_no_device;
}

template <class Kernel>
status launch(Kernel const& kernel, std::size_t count, stream_t stream) {
    return on_backend(
        [&] {
            if (status const refused = host_call_status(host_call::launch, stream); refused != success) return refused;
            detail::run_on_host(kernel, count);
            return success;
        },
        [&] { return launch_on_cuda(kernel, count, stream); });
}

}  // namespace vexlar::device
