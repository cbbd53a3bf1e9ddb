#pragma once
// The typed stage of the cube arithmetic. Its instances are spread over the units cube_math_<T>.cpp, one per
// operand type, so that their host kernels build in parallel.
#include "element_types.hpp"
#include "kernels/cube_math.h"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/cuda/computation/cube_math.h"

#include <cstdint>

namespace vexlar::cuda::computation::math_stage {

enum class broadcast { full, spatial, spectral, scalar };

// Columns, rows and channels, in 64 bits.
struct shape {
    std::uint64_t columns;
    std::uint64_t rows;
    std::uint64_t channels;
    bool operator==(shape const&) const = default;
    std::uint64_t pixels() const { return columns * rows; }
};

shape shape_of(vexlar::data::IGenericData const& array);

// How a spreads over b, once the shapes and layouts of the three arrays are found fit; raises
// exception_invalid_argument otherwise.
broadcast checked_broadcast(vexlar::data::IGenericData const& a, vexlar::data::IGenericData const& b,
                            vexlar::data::IGenericData const& out);

bool known(MathType type);
[[noreturn]] void refuse_operation();

template <class T, class U, MathType Op>
void launch_operation(broadcast mode, T const* a, T const* b, U* out, shape const& full, cudaStream_t work) {
    std::uint64_t const pixels = full.pixels();
    switch (mode) {
    case broadcast::full:
        frame::launch_checked(kernel_math_full<T, U, Op>{a, b, out}, pixels * full.channels, work);
        return;
    case broadcast::spatial:
        frame::launch_checked(kernel_math_spatial<T, U, Op>{a, b, out, full.channels}, pixels, work);
        return;
    case broadcast::spectral:
        frame::launch_checked(kernel_math_spectral<T, U, Op>{a, b, out, full.channels}, pixels, work);
        return;
    case broadcast::scalar:
        frame::launch_checked(kernel_math_scalar<T, U, Op>{a, b, out, full.channels}, pixels, work);
        return;
    }
}

// The one switch over the operations; each case launches the kernel of its mode.
template <class T, class U>
void launch_math(MathType type, broadcast mode, T const* a, T const* b, U* out, shape const& full, cudaStream_t work) {
    switch (type) {
    case MathType::add: return launch_operation<T, U, MathType::add>(mode, a, b, out, full, work);
    case MathType::subtract: return launch_operation<T, U, MathType::subtract>(mode, a, b, out, full, work);
    case MathType::multiply: return launch_operation<T, U, MathType::multiply>(mode, a, b, out, full, work);
    case MathType::divide: return launch_operation<T, U, MathType::divide>(mode, a, b, out, full, work);
    case MathType::power: return launch_operation<T, U, MathType::power>(mode, a, b, out, full, work);
    case MathType::logarithm: return launch_operation<T, U, MathType::logarithm>(mode, a, b, out, full, work);
    }
    refuse_operation();
}

}  // namespace vexlar::cuda::computation::math_stage

namespace vexlar::cuda::computation::impl {

template <class T, class U>
void compute_math_specific(std::shared_ptr<vexlar::data::GenericData<T>> a,
                           std::shared_ptr<vexlar::data::GenericData<T>> b,
                           std::shared_ptr<vexlar::data::GenericData<U>> out, MathType type) {
    using namespace math_stage;
    cudaStream_t const work = out->get_cuda_stream();
    broadcast const mode = checked_broadcast(*a, *b, *out);
    shape const full = shape_of(*b);
    if (full.pixels() * full.channels == 0) {
        // On CUDA a launch of no blocks is itself an error: nothing to queue.
        if (!known(type)) refuse_operation();
        return;
    }
    auto const* const a_device = static_cast<T const*>(a->getMemory()->get_const_device());
    auto const* const b_device = static_cast<T const*>(b->getMemory()->get_const_device());
    auto* const out_device = static_cast<U*>(out->getMemory()->get_mutable_device());
    cudaStream_t const sources[] = {a->get_cuda_stream(), b->get_cuda_stream()};
    frame::ordered_after_sources(work, sources,
                                 [&] { launch_math<T, U>(type, mode, a_device, b_device, out_device, full, work); });
}

}  // namespace vexlar::cuda::computation::impl

// The instances, defined per operand type in cube_math_<T>.cpp and declared where they are called.
#define HSPEX_MATH_SPECIFIC(T, U)                                                                     \
    template void vexlar::cuda::computation::impl::compute_math_specific<T, U>(                       \
        std::shared_ptr<vexlar::data::GenericData<T>>, std::shared_ptr<vexlar::data::GenericData<T>>, \
        std::shared_ptr<vexlar::data::GenericData<U>>, vexlar::cuda::computation::MathType);
#define HSPEX_MATH_SPECIFIC_ELSEWHERE(T, U) extern HSPEX_MATH_SPECIFIC(T, U)
