#include "vexlar/pansharpening/noop.hpp"

#include "frame.hpp"

#include "vexlar/data/IGenericData.h"

namespace vexlar::pansharpening {

struct Noop::pimpl {
    int interpolation;
};

Noop::Noop(int interpolation) : impl(std::make_unique<pimpl const>(pimpl{interpolation})) {}

Noop::~Noop() = default;

IPanSharpeningAlgorithm::return_t Noop::sharp_and_select(std::vector<std::uint32_t> const& wavelengths,
                                                         std::string const& selection, data::IGenericData const* cube,
                                                         data::IGenericData const* pan,
                                                         data::GenericData<float const> const*, double pan_scale,
                                                         float spectra_multiplier, bool add_pan, double,
                                                         data::CaptureMode::CaptureMode) const {
    if (cube == nullptr) return frame::empty_result();
    if (pan == nullptr) return frame::no_pan_result(wavelengths, *cube);
    frame::inputs const arrays = frame::dispatch(*cube, *pan);
    auto planned = frame::make_plan(arrays, wavelengths, selection, pan_scale, spectra_multiplier, add_pan);
    if (!planned) return frame::empty_result();
    cv::Mat const prepared_pan = frame::prepare(pan->to_mat_const(), planned->target, impl->interpolation);

    // Every channel at the cube's own size, unscaled: the cube itself, only the pan is new.
    if (planned->target_is_cube_size(*cube) && planned->selected == wavelengths.size() && !add_pan &&
        spectra_multiplier == 1.0f) {
        auto returned_pan = frame::pan_result(prepared_pan);
        return {cube, returned_pan.get(), planned->cube_scale,      planned->pan_shrink,
                {},   returned_pan,       std::move(planned->names)};
    }

    // Memory kind 2: host memory mirrored on the GPU where CUDA is in use, for the exporters' GPU paths.
    cv::Mat const readable = frame::readable_cube(arrays);
    frame::output made = frame::make_output(arrays, *planned, readable, 2);
    frame::resample(readable, made.resampled, impl->interpolation);
    // A scale of 1 would copy the values unchanged.
    if (spectra_multiplier != 1.0f) made.resampled.convertTo(made.resampled, -1, spectra_multiplier);
    return frame::finish(arrays, std::move(*planned), std::move(made), prepared_pan, {});
}

}  // namespace vexlar::pansharpening
