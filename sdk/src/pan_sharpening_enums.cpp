// The C interface carries the pan-sharpening algorithm and interpolation as plain int enumerations; the
// exporters and the viewer hand them to the factory by value, so both must keep the same numbers.
#include "hspex_types.h"

#include "vexlar/pansharpening/factory.hpp"

namespace {

using vexlar::pansharpening::PanSharpeningAlgorithmFactory;
using algorithm = PanSharpeningAlgorithmFactory::Algorithm;
using interpolation = PanSharpeningAlgorithmFactory::InterpolationType;

constexpr bool same(algorithm ours, hspex_pan_sharpening_algorithm_t theirs) {
    return static_cast<int>(ours) == theirs;
}
constexpr bool same(interpolation ours, hspex_pan_sharpening_interpolation_type_t theirs) {
    return static_cast<int>(ours) == theirs;
}

static_assert(same(algorithm::Noop, Noop));
static_assert(same(algorithm::VexlarMacroPixel, VexlarMacroPixel));
static_assert(same(algorithm::VexlarPanRatio, VexlarPanRatio));
static_assert(same(algorithm::Alphablend, Alphablend));
static_assert(same(interpolation::Nearest, pan_interpolation_nearest));
static_assert(same(interpolation::LinearExact, pan_interpolation_linear));
static_assert(same(interpolation::Cubic, pan_interpolation_cubic));
static_assert(same(interpolation::Lanczos4, pan_interpolation_lanczos));

}  // namespace
