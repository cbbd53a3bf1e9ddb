#include "vexlar/pansharpening/vexlar_pan_ratio.hpp"

#include "frame.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/GenericData.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace vexlar::pansharpening {

namespace {

// The mean over every channel of each pixel of the readable cube, at the cube's size, in single precision.
// Cubes of other element types are taken to float a band of rows at a time: each row of pixels is averaged on
// its own, so the result is that of one conversion, without a float copy of the whole cube.
cv::Mat mean_image(cv::Mat const& readable) {
    cv::Mat means(readable.rows, readable.cols, CV_32FC1);
    int const band = std::max(1, (1 << 20) / std::max(1, readable.cols * readable.channels()));
    cv::Mat values;
    for (int row = 0; row < readable.rows; row += band) {
        cv::Range const rows(row, std::min(readable.rows, row + band));
        cv::Mat const part = readable.rowRange(rows);
        if (part.depth() == CV_32F)
            values = part;
        else
            part.convertTo(values, CV_32F);
        cv::Mat averaged = means.rowRange(rows).reshape(1, static_cast<int>(values.total()));
        cv::reduce(values.reshape(1, static_cast<int>(values.total())), averaged, 1, cv::REDUCE_AVG, CV_32F);
    }
    return means;
}

}  // namespace

struct VexlarPanRatio::pimpl {
    int interpolation;
};

VexlarPanRatio::VexlarPanRatio(int interpolation) : impl(std::make_unique<pimpl const>(pimpl{interpolation})) {}

VexlarPanRatio::~VexlarPanRatio() = default;

IPanSharpeningAlgorithm::return_t VexlarPanRatio::sharp_and_select(
    std::vector<std::uint32_t> const& wavelengths, std::string const& selection, data::IGenericData const* cube,
    data::IGenericData const* pan, data::GenericData<float const> const* pan_ratio, double pan_scale,
    float spectra_multiplier, bool add_pan, double, data::CaptureMode::CaptureMode mode) const {
    if (cube == nullptr) return frame::empty_result();
    if (pan == nullptr || pan_ratio == nullptr) {
        log_error(format_t(translate("Failed to perform pansharpening on measurement using {1} algorithm. Either the "
                                     "White reference is missing or the measurement has not been processed in mode "
                                     "{2}.")) %
                      std::wstring(L"VexlarPanRatio") % std::wstring(L"Reflectance"),
                  "hspex_libs");
        return frame::no_pan_result(wavelengths, *cube);
    }
    frame::inputs const arrays = frame::dispatch(*cube, *pan);
    auto planned = frame::make_plan(arrays, wavelengths, selection, pan_scale, spectra_multiplier, add_pan);
    if (!planned) return frame::empty_result();
    // One weight per pixel, read like the pan.
    if (pan_ratio->getChannels() != 1 || pan_ratio->getMemoryLayout() != data::MemoryLayout::rows_columns_channels)
        frame::refuse_pan();

    int const interpolation = impl->interpolation;
    cv::Mat const prepared_pan = frame::prepare(pan->to_mat_const(), planned->target, interpolation);
    cv::Mat const readable = frame::readable_cube(arrays);
    frame::output made = frame::make_output(arrays, *planned, readable, 0);
    frame::resample(readable, made.resampled, interpolation);

    frame::weighting weights{frame::weighting::kind::product, {}, spectra_multiplier};
    // At scales of 0.001 and below only the multiplier applies, so the weight image is not made.
    if (pan_scale > 0.001) {
        // Reflectance values are reflectance × 10000; other modes are normalised by the cube's overall mean.
        cv::Mat means = mean_image(readable);
        float const normalisation =
            mode == data::CaptureMode::Cube_Reflectance ? 0.0001f : static_cast<float>(1.0 / cv::mean(means)[0]);
        means.convertTo(means, -1, normalisation);
        cv::Mat resized_means;
        cv::resize(means, resized_means, planned->target, 0, 0, interpolation);
        // Not in place: at the target size already, the prepared pan-ratio image is the caller's array.
        cv::Mat const prepared_ratio = frame::prepare(pan_ratio->to_mat_const(), planned->target, interpolation);
        prepared_ratio.convertTo(weights.weights, CV_32F, spectra_multiplier);
        cv::divide(weights.weights, resized_means, weights.weights);
    }
    return frame::finish(arrays, std::move(*planned), std::move(made), prepared_pan, weights);
}

}  // namespace vexlar::pansharpening
