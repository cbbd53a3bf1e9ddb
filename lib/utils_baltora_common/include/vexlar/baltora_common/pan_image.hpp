#pragma once
// The second, panchromatic sensor of some cameras: its correction onto the cube's common grid, and the
// search for the offset and zoom at which it lies on that grid.
#include "vexlar/baltora_common/homography.hpp"
#include "vexlar/baltora_common/lensCalib.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace vexlar::baltora_common {

struct pan_offset_result {
    cv::Point_<float> pan_offset;  // pixels of the corrected pan image
    double pan_dist_zoom = 1.0;
    cv::Mat pan_info;  // 64 where the pan image does not cover the cube grid
};

// Immutable after construction; concurrent const calls are safe.
class pan_image {
public:
    // `spectral_square_size`: the square size of the spectral homography. Raises exception_invalid_value when
    // the ratio of the pan homography's square size to it is not finite and positive (also for a legacy pan
    // homography without a square size).
    pan_image(lensCalib::data const& lens, homography::data const& homo, double spectral_square_size);
    ~pan_image();
    pan_image(pan_image const&) = delete;
    pan_image& operator=(pan_image const&) = delete;

    // The corrected pan image on the common grid and its saturation mask (1 above 254, uint16). The info
    // argument is accepted and not used.
    std::pair<cv::Mat, cv::Mat> calc_pan(cv::Mat const& frame, std::optional<cv::Point_<float>> pan_offset, double zoom,
                                         std::optional<cv::Mat> info = std::nullopt) const;
    cv::Size2d get_min_img_size() const;
    // Edge cross-correlation of the corrected pan frame against `ref`; `zoom_in` is not used.
    pan_offset_result calculateOffset(cv::Mat pan, cv::Mat ref, double zoom_in, double resize, double distance) const;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::baltora_common
