#pragma once
// Measuring how far one image is displaced against another: edges, their cross-correlation and the
// displacement read from the correlation map. Pure functions, safe from any number of threads.
#include <utility>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace vexlar::computation {

// Canny edges (0.0 or 255.0, CV_32F, the input's size) with thresholds (1 ∓ sigma) × the mean of the image
// taken to 8 bits (16-bit data scaled by 1/16). Raises exception_enum_not_handled for any type other than
// single-channel 8- or 16-bit unsigned.
cv::Mat auto_canny(cv::Mat const& image, double sigma);

// The correlation map of `a` with `b` as the kernel (not flipped, anchored at its centre, borders
// reflected); `a`'s size and depth.
cv::Mat cross_correlation(cv::Mat const& a, cv::Mat const& b);

// The displacement of the map's maximum from the map's centre, truncated toward zero, and the maximum.
std::pair<cv::Point_<float>, double> cross_correlation_shift(cv::Mat const& map);

}  // namespace vexlar::computation
