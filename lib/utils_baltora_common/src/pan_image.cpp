/*
 * Turns a raw pan frame into a lens-corrected, projected image with a saturation mask, and finds
 * the shift and zoom that align it with a reference image. The work runs through pimpl::process,
 * which undistorts channel 0 and hands it to the homography. The search in calculateOffset
 * projects the frame once without offset, compares edge images by cross-correlation, and finally
 * projects a uniform frame with the result to mark uncovered pixels.
 */
#include "vexlar/baltora_common/pan_image.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/computation/alignment.hpp"

#include <cmath>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

namespace vexlar::baltora_common {
namespace {

struct pan_settings {
    bool zoom_from_distance;
    bool search_zoom;
};

pan_settings const& settings() {
    // The static is filled on the first call, so later changes to the settings have no effect in a
    // running process.
    static pan_settings const values = [] {
        auto const& file = common::settings_file::instance("");
        return pan_settings{file.get<bool>("OstrelCalibDistPanZoomFromDistance", true),
                            file.get<bool>("search_pan_zoom", false)};
    }();
    return values;
}

// A zoom by `k` about the centre of a width × height image.
cv::Matx23d centred_zoom(double k, int width, int height) {
    // The shift keeps the centre fixed: for k = 2 and width 100 it is -50, and x = 50 maps to 2 *
    // 50 - 50 = 50.
    return {k, 0, (1 - k) * width / 2.0, 0, k, (1 - k) * height / 2.0};
}

cv::Mat warp_and_resize(cv::Mat const& image, double k, double r) {
    cv::Mat zoomed, resized;
    // warpAffine takes this as the forward mapping, so k above 1 enlarges. The image size stays
    // the same, which crops what moves out and fills gaps with black; the resize by r follows
    // separately.
    cv::warpAffine(image, zoomed, centred_zoom(k, image.cols, image.rows), image.size(), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::resize(zoomed, resized, cv::Size(), r, r, cv::INTER_LINEAR);
    return resized;
}

}  // namespace

struct pan_image::pimpl {
    lensCalib lens;
    homography homo;
    // Must stay declared after homo, since members are initialised in declaration order and this
    // one is computed from homo.
    double pan_scale;

    pimpl(lensCalib::data const& lens_data, homography::data const& homo_data, double spectral_square_size)
        : lens(lens_data), homo(homo_data), pan_scale(homo.get_squreSize() / spectral_square_size) {}

    std::pair<cv::Mat, cv::Mat> process(cv::Mat const& frame, std::optional<cv::Point_<float>> pan_offset,
                                        double zoom) const {
        cv::Point_<float> const offset = pan_offset.value_or(cv::Point_<float>());
        projected_channel projected =
            homo.project(lens.correct_lens_errors(frame, 0), cv::Point_<double>(offset.x, offset.y), zoom);
        cv::Mat saturated, info;
        // The comparison is strict, so in 8-bit data just 255 is marked. The mask holds 1 for
        // saturated and 0 otherwise, then widens to 16 bits.
        cv::threshold(projected.image, saturated, 254, 1, cv::THRESH_BINARY);
        saturated.convertTo(info, CV_16U);
        return {projected.image, info};
    }
};

pan_image::pan_image(lensCalib::data const& lens, homography::data const& homo, double spectral_square_size)
    : impl(std::make_unique<pimpl>(lens, homo, spectral_square_size)) {
    // A ratio that is no positive number would scale every later search into nonsense.
    if (!std::isfinite(impl->pan_scale) || impl->pan_scale <= 0) {
        log_debug(fmt::format("pan scale {:f} is not a positive number", impl->pan_scale));
        throw common::exception_invalid_value(translate("invalid value exception"), 1);
    }
    log_debug("pan_image loaded!");
}

pan_image::~pan_image() = default;

std::pair<cv::Mat, cv::Mat> pan_image::calc_pan(cv::Mat const& frame, std::optional<cv::Point_<float>> pan_offset,
                                                double zoom, std::optional<cv::Mat>) const {
    return impl->process(frame, pan_offset, zoom);
}

cv::Size2d pan_image::get_min_img_size() const { return impl->lens.get_min_img_size(); }

pan_offset_result pan_image::calculateOffset(cv::Mat pan, cv::Mat ref, double, double resize, double distance) const {
    using computation::auto_canny;
    // Never below 1, so the images are not shrunk: resize 2 gives 4 at pan scale 0.5 and 1 at pan
    // scale 4.
    double const r = std::max(1.0, resize / impl->pan_scale);
    distance_params const params = impl->homo.getDistanceParams();
    log_debug(fmt::format("DisplacementFact: {:f}", params.displacement_fact));
    log_debug(fmt::format("DisplacementOffset: {:f}", params.displacement_offset));
    // The zoom approaches 1 as the distance grows, for a positive factor. An exponent of -2.3
    // gives e near 0.1 and dz near 0.9, while an exponent of 0 gives dz = 0 and takes the fallback
    // below.
    double const e = std::exp(-params.displacement_fact * (params.displacement_offset + distance));
    double dz = settings().zoom_from_distance ? 1 - e : 1.0;
    if (!std::isfinite(dz) || dz <= 0) {
        log_warning(
            format_t(translate("The pan zoom {1} of the distance calibration is no positive number; using 1.")) % dz,
            "hspex_libs");
        dz = 1.0;
    }
    log_debug(fmt::format("Using displacement ( {:f} mm) zoom for pan sensor of dz={:f}", distance, dz));
    // The reference is enlarged by this inverse instead of shrinking the pan image by dz.
    double const k = 1 / dz;
    log_info(translate("Calculating panchromatic offsets."), "hspex_libs");

    cv::Mat const corrected = impl->process(pan, std::nullopt, 1.0).first;
    int const width = corrected.cols, height = corrected.rows;
    cv::Mat ref_edges;
    // Edges are found at the reference's own resolution and then brought to the size of the
    // corrected pan image, so that both sides of the correlation match.
    cv::resize(auto_canny(ref, 0.1), ref_edges, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    cv::Mat const reference = warp_and_resize(ref_edges, k, r);

    struct evaluation {
        double z, value;
        cv::Point_<float> offset;
    };
    auto const evaluate = [&](double z) {
        // The pan zoom is relative to the already enlarged reference. With dz = 0.9, a trial of z
        // = 0.9 gives s = 1 and z = 0.99 gives s = 1.1.
        double const s = z * k;
        cv::Mat at_ref_size, back;
        // Going to the reference size and back removes pan detail that a coarser reference cannot
        // show, which would otherwise add edges without a counterpart.
        cv::resize(corrected, at_ref_size, ref.size(), 0, 0, cv::INTER_LINEAR);
        cv::resize(at_ref_size, back, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        cv::Mat const edges = warp_and_resize(auto_canny(back, 0.33), s, r);
        auto const [shift, peak] =
            computation::cross_correlation_shift(computation::cross_correlation(reference, edges));
        // The shift is measured in scaled pixels. Dividing by both scales returns it to corrected
        // pan pixels: 6 at s = 1 and r = 2 is an offset of 3.
        cv::Point_<float> const offset(static_cast<float>(shift.x / (s * r)), static_cast<float>(shift.y / (s * r)));
        log_info(format_t(translate("{1}: pan  => {2} / {3} at pan scale: {4} val {5} val/z {6} val/z2 {7}")) % z %
                     offset.x % offset.y % impl->pan_scale % peak % (peak / z) % (peak / (z * z)),
                 "hspex_libs");
        // Dividing by z squared offsets the growth of image area with zoom, so that trials at
        // different zooms can be compared.
        return evaluation{z, peak / (z * z), offset};
    };

    double zoom = dz;
    if (settings().search_zoom) {
        double best = 0;
        // About 200 trials, each with its own edge detection and correlation. If no value exceeds
        // zero, dz stays; among equal values the smallest zoom wins, because the comparison is
        // strict.
        for (double z = 0.8; z <= 1.0; z += 0.001) {
            evaluation const tried = evaluate(z);
            log_info(format_t(translate("zoom_tmp {1} fine_val_tmp {2} displacement_zoom_test {3}")) % tried.z %
                         tried.value % z,
                     "hspex_libs");
            if (tried.value > best) {
                best = tried.value;
                zoom = z;
            }
        }
        log_info(fmt::format("displacement_zoom: {:f}", zoom));
    }
    // The loop keeps just the zoom, so the offset that belongs to it is computed here, also when
    // no search ran.
    evaluation const final = evaluate(zoom);
    log_debug(fmt::format("pan offsets: {:f} / {:f}", final.offset.x, final.offset.y));

    // A constant frame of the same size and type shows what the projection covers, independent of
    // the picture content.
    cv::Mat uniform(pan.size(), pan.type(), cv::Scalar(200));
    cv::Mat const covered = impl->process(uniform, final.offset, zoom).first;
    pan_offset_result result{final.offset, zoom, {}};
    // Inverted threshold: a pixel that kept 200 becomes 0, and one at 199 or below, as where black
    // was mixed in, becomes 64.
    cv::threshold(covered, result.pan_info, 199, 64, cv::THRESH_BINARY_INV);
    return result;
}

}  // namespace vexlar::baltora_common
