/*
 * Mirrors and turns a point by way of its offset from the frame's centre, with the mirroring done
 * before or after the turn.
 */
#include "vexlar/dunmarra_common/utility.hpp"

#include "vexlar/common/exceptions.hpp"

#include <string>

namespace vexlar::dunmarra_common::utility {

namespace {

void mirror(cv::Point_<double>& point, sensor_orientation const& orientation, double width, double height) {
    // Positions count from 0, so the last column is width - 1: in a width of 10, x = 2 becomes 7.
    if (orientation.flip_x) point.x = width - 1 - point.x;
    if (orientation.flip_y) point.y = height - 1 - point.y;
}

}  // namespace

cv::Point_<double> orient(cv::Point_<double> point, sensor_orientation const& orientation, double width,
                          double height) {
    if (orientation.rotation > 3)
        throw common::exception_enum_not_handled("unknown rotation " + std::to_string(orientation.rotation), 1);
    if (orientation.flip_first) mirror(point, orientation, width, height);
    double const cx = (width - 1) * 0.5;
    double const cy = (height - 1) * 0.5;
    // On a 4 x 3 area the centre is (1.5, 1). For (3, 0) u is 1.5 and v is -1, and rot90 gives (1
    // + 1, 1.5 + 1.5) = (2, 3).
    double const u = point.x - cx;
    double const v = point.y - cy;
    bool const quarter = orientation.rotation % 2 == 1;
    switch (orientation.rotation) {
    case 0: point = {cx + u, cy + v}; break;
    case 1: point = {cy - v, cx + u}; break;
    case 2: point = {cx - u, cy - v}; break;
    // Only rotation 3 gets here, as larger values were refused above.
    default: point = {cy + v, cx - u}; break;
    }
    if (!orientation.flip_first) mirror(point, orientation, quarter ? height : width, quarter ? width : height);
    return point;
}

}  // namespace vexlar::dunmarra_common::utility
