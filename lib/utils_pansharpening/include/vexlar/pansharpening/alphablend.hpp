#pragma once
// Alpha blending of a mono or RGB image with the pan: both brought to the target size, every output value the
// image value weighted by one minus the blend opacity plus the pan value (in the image's value range) weighted by
// the opacity. A cube with fewer channels than wavelengths is a rendered image and gives all its channels.
#include "vexlar/pansharpening/algorithm.hpp"

#include <memory>

namespace vexlar::pansharpening {

// Immutable; one object may serve several threads at once.
class Alphablend : public IPanSharpeningAlgorithm {
public:
    // The OpenCV interpolation flag of every resize.
    explicit Alphablend(int interpolation);
    ~Alphablend() override;
    Alphablend(Alphablend const&) = delete;
    Alphablend& operator=(Alphablend const&) = delete;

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
