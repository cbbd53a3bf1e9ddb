#include "vexlar/dunmarra_common/geometry.hpp"

#include <cmath>

namespace vexlar::dunmarra_common::geometry::base {

double length(line<double> const& segment) {
    double const dx = segment.end_x - segment.start_x;
    double const dy = segment.end_y - segment.start_y;
    return std::sqrt(dx * dx + dy * dy);
}

cv::Point_<double> point_along(line<double> const& segment, double distance) {
    double const angle = std::atan2(segment.end_y - segment.start_y, segment.end_x - segment.start_x);
    return {segment.start_x + distance * std::cos(angle), segment.start_y + distance * std::sin(angle)};
}

}  // namespace vexlar::dunmarra_common::geometry::base
