#pragma once
// Directed segments on the sensor, and the one way positions along them are found.
#include <opencv2/core/types.hpp>

namespace vexlar::dunmarra_common::geometry::base {

// A directed segment in sensor pixels, from (start_x, start_y) to (end_x, end_y).
template <class T>
struct line {
    T start_x{};
    T start_y{};
    T end_x{};
    T end_y{};

    bool operator==(line const&) const = default;
};

// The segment's length.
double length(line<double> const& segment);

// (cos θ, sin θ) of the segment's direction θ = atan2(dy, dx): a segment of length 0 points along x.
cv::Point_<double> unit_direction(line<double> const& segment);

// The point `distance` pixels from the start in the segment's direction; with the direction given, for many
// points of one segment.
cv::Point_<double> point_along(line<double> const& segment, double distance);
cv::Point_<double> point_along(line<double> const& segment, cv::Point_<double> const& direction, double distance);

}  // namespace vexlar::dunmarra_common::geometry::base
