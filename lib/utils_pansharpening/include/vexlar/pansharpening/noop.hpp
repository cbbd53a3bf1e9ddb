#pragma once
// The resize-only pan-sharpening algorithm: the selected channels resampled to the target size and multiplied by
// the spectra multiplier.
#include "vexlar/pansharpening/algorithm.hpp"

#include <memory>

namespace vexlar::pansharpening {

// Immutable; one object may serve several threads at once.
class Noop : public IPanSharpeningAlgorithm {
public:
    // The OpenCV interpolation flag of every resize.
    explicit Noop(int interpolation);
    ~Noop() override;
    Noop(Noop const&) = delete;
    Noop& operator=(Noop const&) = delete;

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
