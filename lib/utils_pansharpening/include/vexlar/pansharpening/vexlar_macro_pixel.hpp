#pragma once
// Macro-pixel pan-sharpening: each cube pixel covers several pan pixels. The resampled cube is weighted per
// pixel by the locally blurred pan over the pan averaged on the cube's pixel grid, so pan detail brighter than
// its macro-pixel's mean raises the spectral values there and darker detail lowers them.
#include "vexlar/pansharpening/algorithm.hpp"

#include <memory>

namespace vexlar::pansharpening {

// Immutable; one object may serve several threads at once.
class VexlarMacroPixel : public IPanSharpeningAlgorithm {
public:
    // The OpenCV interpolation flag of every resize but the averaging onto the cube's grid.
    explicit VexlarMacroPixel(int interpolation);
    ~VexlarMacroPixel() override;
    VexlarMacroPixel(VexlarMacroPixel const&) = delete;
    VexlarMacroPixel& operator=(VexlarMacroPixel const&) = delete;

    return_t sharp_and_select(std::vector<std::uint32_t> const& wavelengths, std::string const& selection,
                              data::IGenericData const* cube, data::IGenericData const* pan,
                              data::GenericData<float const> const* pan_ratio, double pan_scale,
                              float spectra_multiplier, bool add_pan, double blend_opacity,
                              data::CaptureMode::CaptureMode mode) const override;

private:
    struct pimpl;
    std::unique_ptr<pimpl const> impl;
};

}  // namespace vexlar::pansharpening
