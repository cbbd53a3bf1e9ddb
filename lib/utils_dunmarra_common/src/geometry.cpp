/*
 * Length, direction and points of a segment that runs from its start to its end. On (0, 0) to (6,
 * 8) a distance of 5 gives (3, 4); negative distances and those beyond the length leave the
 * segment.
 */
#include "vexlar/dunmarra_common/geometry.hpp"

#include <cmath>

namespace vexlar::dunmarra_common::geometry::base {

double length(line<double> const& segment) {
    double const dx = segment.end_x - segment.start_x;
    double const dy = segment.end_y - segment.start_y;
    return std::sqrt(dx * dx + dy * dy);
}

cv::Point_<double> unit_direction(line<double> const& segment) {
    // atan2(0, 0) is 0, so a segment without length gets the direction (1, 0).
    double const angle = std::atan2(segment.end_y - segment.start_y, segment.end_x - segment.start_x);
    return {std::cos(angle), std::sin(angle)};
}

cv::Point_<double> point_along(line<double> const& segment, double distance) {
    return point_along(segment, unit_direction(segment), distance);
}

cv::Point_<double> point_along(line<double> const& segment, cv::Point_<double> const& direction, double distance) {
    return {segment.start_x + distance * direction.x, segment.start_y + distance * direction.y};
}

}  // namespace vexlar::dunmarra_common::geometry::base
