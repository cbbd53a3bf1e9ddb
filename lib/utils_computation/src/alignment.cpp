/*
 * Measures displacement as a peak position: edge maps from auto_canny feed cross_correlation, and
 * cross_correlation_shift reads the result. If the content of `a` lies 5 columns right of that in
 * `b`, both 100 wide, the maximum falls at column 55 and the shift is 55 - 50 = +5.
 */
#include "vexlar/computation/alignment.hpp"

#include "vexlar/common/exceptions.hpp"

#include <opencv2/imgproc.hpp>

namespace vexlar::computation {

cv::Mat auto_canny(cv::Mat const& image, double sigma) {
    double scale;
    switch (image.type()) {
    case CV_8UC1: scale = 1.0; break;
    // 12-bit data fill the 8-bit range.
    case CV_16UC1: scale = 1.0 / 16.0; break;
    default: throw common::exception_enum_not_handled(translate("enum not handled exception"), 1);
    }
    cv::Mat bytes;
    image.convertTo(bytes, CV_8U, scale);
    double const mean = cv::mean(bytes)[0];
    double const lower = (1.0 - sigma) * mean;
    double const upper = (1.0 + sigma) * mean;
    cv::Mat edges;
    // With mean 240 and sigma 0.25 the thresholds come to 180 and 300, the latter capped at 255.
    cv::Canny(bytes, edges, lower > 0 ? static_cast<int>(lower) : 0, upper < 255 ? static_cast<int>(upper) : 255, 3,
              false);
    cv::Mat result;
    // Float edges matter because cross_correlation keeps its first input's depth, and 8-bit sums
    // would saturate at 255.
    edges.convertTo(result, CV_32F);
    return result;
}

cv::Mat cross_correlation(cv::Mat const& a, cv::Mat const& b) {
    cv::Mat map;
    cv::filter2D(a, map, a.depth(), b, cv::Point(b.cols / 2, b.rows / 2), 0, cv::BORDER_REFLECT_101);
    return map;
}

std::pair<cv::Point_<float>, double> cross_correlation_shift(cv::Mat const& map) {
    double peak = 0;
    cv::Point location;
    cv::minMaxLoc(map, nullptr, &peak, nullptr, &location);
    auto const shift_x = static_cast<int>(location.x - 0.5 * map.cols);
    auto const shift_y = static_cast<int>(location.y - 0.5 * map.rows);
    return {cv::Point_<float>(static_cast<float>(shift_x), static_cast<float>(shift_y)), peak};
}

}  // namespace vexlar::computation
