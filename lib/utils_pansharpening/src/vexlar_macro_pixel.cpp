#include "vexlar/pansharpening/vexlar_macro_pixel.hpp"

#include "frame.hpp"

#include "vexlar/data/GenericData.h"

#include <opencv2/imgproc.hpp>

namespace vexlar::pansharpening {

struct VexlarMacroPixel::pimpl {
    int pan_interpolation;
    int cube_interpolation;

    IPanSharpeningAlgorithm::return_t sharp(std::vector<std::uint32_t> const& wavelengths, std::string const& selection,
                                            data::IGenericData const& cube, data::IGenericData const& pan,
                                            double pan_scale, float spectra_multiplier, bool add_pan) const;

    // The pan at the target size.
    cv::Mat prepare_pan(cv::Size target, cv::Mat const& pan) const {
        return frame::prepare(pan, target, pan_interpolation);
    }

    // One float per target pixel: (blurred pan + 1) / (pan averaged over each cube pixel, enlarged again, + 1).
    // The ones keep a black macro-pixel from dividing by zero.
    cv::Mat calculate_pan_weights(cv::Size cube, cv::Mat const& pan, cv::Size target) const {
        cv::Mat values;
        pan.convertTo(values, CV_32F);
        cv::Mat means;
        cv::resize(values, means, cube, 0, 0, cv::INTER_AREA);
        cv::Mat enlarged;
        cv::resize(means, enlarged, target, 0, 0, pan_interpolation);
        cv::Mat blurred;
        cv::GaussianBlur(values, blurred, cv::Size(3, 3), 1.0, 0.0, cv::BORDER_REFLECT_101);
        // In place: neither is needed otherwise.
        blurred += 1.0;
        enlarged += 1.0;
        cv::divide(blurred, enlarged, blurred, 1.0, CV_32F);
        return blurred;
    }
};

IPanSharpeningAlgorithm::return_t VexlarMacroPixel::pimpl::sharp(std::vector<std::uint32_t> const& wavelengths,
                                                                 std::string const& selection,
                                                                 data::IGenericData const& cube,
                                                                 data::IGenericData const& pan, double pan_scale,
                                                                 float spectra_multiplier, bool add_pan) const {
    frame::inputs const arrays = frame::dispatch(cube, pan);
    auto planned = frame::make_plan(arrays, wavelengths, selection, pan_scale, spectra_multiplier, add_pan);
    if (!planned) return frame::empty_result();

    cv::Mat const prepared_pan = prepare_pan(planned->target, pan.to_mat_const());
    // Weights from the pan in its own values, before any scaling for the pan channel. At scales of 0.001 and
    // below only the multiplier applies, so they are not made.
    frame::weighting weights{frame::weighting::kind::factor, {}, spectra_multiplier};
    if (pan_scale > 0.001) {
        cv::Size const cube_size(static_cast<int>(cube.getColumns()), static_cast<int>(cube.getRows()));
        weights.weights = calculate_pan_weights(cube_size, prepared_pan, planned->target);
    }
    // Memory kind 2: host memory mirrored on the GPU where CUDA is in use, for the exporters' GPU paths.
    cv::Mat const readable = frame::readable_cube(arrays);
    frame::output made = frame::make_output(arrays, *planned, readable, 2);
    frame::resample(readable, made.resampled, cube_interpolation);
    return frame::finish(arrays, std::move(*planned), std::move(made), prepared_pan, weights);
}

VexlarMacroPixel::VexlarMacroPixel(int interpolation)
    : impl(std::make_unique<pimpl const>(pimpl{interpolation, interpolation})) {}

VexlarMacroPixel::~VexlarMacroPixel() = default;

IPanSharpeningAlgorithm::return_t VexlarMacroPixel::sharp_and_select(
    std::vector<std::uint32_t> const& wavelengths, std::string const& selection, data::IGenericData const* cube,
    data::IGenericData const* pan, data::GenericData<float const> const*, double pan_scale, float spectra_multiplier,
    bool add_pan, double, data::CaptureMode::CaptureMode) const {
    if (cube == nullptr) return frame::empty_result();
    if (pan == nullptr) return frame::no_pan_result(wavelengths, *cube);
    return impl->sharp(wavelengths, selection, *cube, *pan, pan_scale, spectra_multiplier, add_pan);
}

}  // namespace vexlar::pansharpening
