#include "vexlar/pansharpening/alphablend.hpp"

#include "frame.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/GenericData.h"

namespace vexlar::pansharpening {

struct Alphablend::pimpl {
    int interpolation;

    // With a cube and a pan: the refusals, the plan and the blend.
    IPanSharpeningAlgorithm::return_t sharp(std::vector<std::uint32_t> const& wavelengths, std::string const& selection,
                                            data::IGenericData const& cube, data::IGenericData const& pan,
                                            double pan_scale, float spectra_multiplier, bool add_pan,
                                            double blend_opacity) const;
};

IPanSharpeningAlgorithm::return_t Alphablend::pimpl::sharp(std::vector<std::uint32_t> const& wavelengths,
                                                           std::string const& selection, data::IGenericData const& cube,
                                                           data::IGenericData const& pan, double pan_scale,
                                                           float spectra_multiplier, bool add_pan,
                                                           double blend_opacity) const {
    frame::inputs const arrays = frame::dispatch(cube, pan);
    // The selection's errors come first, then this algorithm's refusals, then the nothing-to-do test.
    std::vector<std::uint32_t> const indices = parseSelection(selection, wavelengths);
    if (cube.getChannels() != 1 && cube.getChannels() != 3)
        throw common::exception_invalid_argument(
            translate("Alphablend pansharpening mode is only applicable to mono or RGB images!"), 1);
    // A blended image has no place for the pan in front.
    if (add_pan)
        throw common::exception_invalid_argument(
            translate("Cannot use Alphablend pansharpening mode with adding PAN image to cube!"), 1);
    auto planned = frame::make_plan(arrays, wavelengths, indices, pan_scale, spectra_multiplier, false);
    if (!planned) return frame::empty_result();

    // The opacity is the pan's weight, unclamped; a vanishing pan scale leaves the image alone.
    bool const without_pan = pan_scale <= 0.0001;
    float const pan_weight = without_pan ? 0.0f : static_cast<float>(blend_opacity);
    float const cube_weight = without_pan ? 1.0f : 1.0f - pan_weight;

    cv::Mat const prepared_pan = frame::prepare(pan.to_mat_const(), planned->target, interpolation);
    // Memory kind 2: host memory mirrored on the GPU where CUDA is in use, for the exporters' GPU paths.
    cv::Mat const readable = frame::readable_cube(arrays);
    frame::output made = frame::make_output(arrays, *planned, readable, 2);
    frame::resample(readable, made.resampled, interpolation);
    // A scale of 1 would copy the values unchanged.
    if (spectra_multiplier != 1.0f) made.resampled.convertTo(made.resampled, -1, spectra_multiplier);
    return frame::blend(arrays, std::move(*planned), std::move(made), prepared_pan, cube_weight, pan_weight);
}

Alphablend::Alphablend(int interpolation) : impl(std::make_unique<pimpl const>(pimpl{interpolation})) {}

Alphablend::~Alphablend() = default;

IPanSharpeningAlgorithm::return_t Alphablend::sharp_and_select(
    std::vector<std::uint32_t> const& wavelengths, std::string const& selection, data::IGenericData const* cube,
    data::IGenericData const* pan, data::GenericData<float const> const*, double pan_scale, float spectra_multiplier,
    bool add_pan, double blend_opacity, data::CaptureMode::CaptureMode) const {
    if (cube == nullptr) return frame::empty_result();
    if (pan == nullptr) return frame::no_pan_result(wavelengths, *cube);
    return impl->sharp(wavelengths, selection, *cube, *pan, pan_scale, spectra_multiplier, add_pan, blend_opacity);
}

}  // namespace vexlar::pansharpening
