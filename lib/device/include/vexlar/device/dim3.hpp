#pragma once
// The three extents (x columns, y rows, z channels) with which sizes travel to kernels. Builds with CUDA use
// the runtime's own dim3 in every unit, host and device alike, so that a functor holding one is the same type
// on both sides; builds without CUDA get an equal three-extent struct.
#if defined(HSPEX_HAVE_CUDA) || defined(__CUDACC__)
#include <vector_types.h>
#endif

namespace vexlar::device {

#if defined(HSPEX_HAVE_CUDA) || defined(__CUDACC__)
using dim3 = ::dim3;
#else
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};
#endif

}  // namespace vexlar::device
