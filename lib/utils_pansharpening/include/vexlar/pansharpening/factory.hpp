#pragma once
// Builds a pan-sharpening algorithm by its kind and interpolation, as the exporters and the viewer keep them
// in their settings (the C interface carries the same values).
#include "vexlar/pansharpening/algorithm.hpp"

#include <cstdint>
#include <memory>

namespace vexlar::pansharpening {

class PanSharpeningAlgorithmFactory {
public:
    enum class Algorithm : std::uint8_t { Noop = 0, VexlarMacroPixel = 1, VexlarPanRatio = 2, Alphablend = 3 };
    // Kept by the algorithm as the OpenCV flag 0, 5 (the bit-exact bilinear mode), 2 and 4.
    enum class InterpolationType : std::uint8_t { Nearest = 0, LinearExact = 1, Cubic = 2, Lanczos4 = 3 };

    // A new object that nobody else holds. exception_invalid_argument for a value outside the enumerations,
    // the interpolation tested first.
    static std::shared_ptr<IPanSharpeningAlgorithm> generate(Algorithm algorithm, InterpolationType interpolation);
};

}  // namespace vexlar::pansharpening
