#pragma once
// Macro-pixel pan-sharpening. Not available yet: a call with a cube is refused with exception_not_implemented.
#include "vexlar/pansharpening/algorithm.hpp"

#include <memory>

namespace vexlar::pansharpening {

// Immutable; one object may serve several threads at once.
class VexlarMacroPixel : public IPanSharpeningAlgorithm {
public:
    // The OpenCV interpolation flag of every resize.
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
