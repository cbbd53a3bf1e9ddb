#pragma once
// Pan-ratio sharpening: each resampled pixel weighted by the pan-ratio image over the normalised mean of all
// its channels, so that it keeps its spectral shape while its level follows the pan-ratio image.
#include "vexlar/pansharpening/algorithm.hpp"

#include <memory>

namespace vexlar::pansharpening {

// Immutable; one object may serve several threads at once.
class VexlarPanRatio : public IPanSharpeningAlgorithm {
public:
    // The OpenCV interpolation flag of every resize.
    explicit VexlarPanRatio(int interpolation);
    ~VexlarPanRatio() override;
    VexlarPanRatio(VexlarPanRatio const&) = delete;
    VexlarPanRatio& operator=(VexlarPanRatio const&) = delete;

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
