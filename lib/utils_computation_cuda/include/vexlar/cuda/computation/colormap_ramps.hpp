#pragma once
// The ramps of the false-colour maps, one definition for the GPU kernels and the host's own maps. Written as
// selects, not branches, so that loops over pixels vectorise.
#include "vexlar/device/launch.hpp"

namespace vexlar::cuda::computation {

// Clamped to [0, 1] (−0 kept); NaN gives `nan_gives`. One select per step, not nested ones.
HSPEX_HOST_DEVICE inline float unit(float value, float nan_gives = 0.0f) {
    float const raised = value < 0.0f ? 0.0f : value;
    float const clamped = raised > 1.0f ? 1.0f : raised;
    return value != value ? nan_gives : clamped;
}

// The jet ramp: 0 up to −0.75, rising to 1 at −0.25, 1 up to 0.25, falling to 0 at 0.75; NaN gives 0. The
// nearer edge clamped to [0, 1]: each edge is at least 1 on the other's side and the plateau, and below 0
// beyond its own end, so these are the values of the pieces. A NaN edge passes both the minimum and the cap,
// and the last select, written so that it fails for NaN, makes it +0 like the zeros outside the ramp. F is
// the precision of the arithmetic (float on the GPU).
template <class F>
HSPEX_HOST_DEVICE inline F jet_ramp(F v) {
    F const rising = (v + F(0.75)) + (v + F(0.75));
    F const falling = F(1) - ((v - F(0.25)) + (v - F(0.25)));
    F const nearer = falling < rising ? falling : rising;
    F const capped = nearer > F(1) ? F(1) : nearer;
    return capped > F(0) ? capped : F(0);
}

}  // namespace vexlar::cuda::computation
