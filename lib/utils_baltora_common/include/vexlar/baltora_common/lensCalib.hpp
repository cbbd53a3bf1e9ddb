#pragma once
// Where each spectral channel lies on the raw frame, where it sits in the grid of channels, and how its lens
// distortion is corrected.
#include "vexlar/baltora_common/homography.hpp"
#include "vexlar/data/MeasurementTools.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace pugi {
class xml_node;
}

namespace vexlar::baltora_common {

// Immutable after construction (the correction maps are computed then); every const operation may run on
// several threads at once.
class lensCalib {
public:
    class data {
    public:
        data() = default;
        // The chunk carried by a property node; a chunk of another version leaves the data as new. Raises
        // exception_corrupted_calibration for per-channel lists of different lengths.
        explicit data(pugi::xml_node const& node);
        // "lensCalib.xml.gz" in `dir`, with the same rules.
        explicit data(std::string const& dir);
        void save(std::string const& dir) const;

        std::vector<int> u;
        std::vector<int> v;
        std::vector<cv::Rect> roi;
        std::vector<cv::Mat> intrinsics;
        std::vector<cv::Mat> distcoeff;
        std::vector<cv::Mat> intrinsics2;  // carried and saved, never used for the maps
        std::vector<cv::Mat> distcoeff2;
        double angle = 0;  // degrees
    };

    // Raises exception_corrupted_calibration for per-channel lists of different lengths; OpenCV's exception
    // passes on for matrices it cannot use.
    explicit lensCalib(data const& d);
    ~lensCalib();
    lensCalib(lensCalib const&) = delete;
    lensCalib& operator=(lensCalib const&) = delete;

    // Channel `c` of a raw frame, corrected. Raises exception_invalid_argument for a channel that does not
    // exist and exception_corrupted_calibration when the frame does not hold the channel's ROI.
    distortion_corrected_channel correct_lens_errors(cv::Mat const& frame, unsigned long c) const;
    vexlar::data::exposure_metric calculateExposureMetrics(cv::Mat const& frame, unsigned int threshold,
                                                           unsigned int step, bool binned) const;
    // {columns, rows, channels}: the first ROI's size and the channel count; {0, 0, 0} without channels.
    std::array<std::uint64_t, 3> get_distortion_corrected_size() const;
    std::vector<int> const& get_u() const;
    std::vector<int> const& get_v() const;
    std::vector<cv::Rect> const& get_rois() const;
    std::uint64_t get_roi_count() const;
    double get_angle() const;
    // The smallest raw frame (width, height) that holds every ROI.
    cv::Size2d get_min_img_size() const;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::baltora_common
