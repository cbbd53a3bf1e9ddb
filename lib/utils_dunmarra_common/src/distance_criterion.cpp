/*
 * Decides which segments contribute to a grid point and with what share. calculate_weights
 * measures the distance from the point to a reference point on each segment, drops segments by
 * distance and by frame bounds, and passes the rest, nearest first, to the weighting function.
 * Distance, acceptance, weighting and reference point are members that can be exchanged;
 * get_legacy_criterion supplies one set of them.
 */
#include "vexlar/dunmarra_common/distance_criterion.hpp"

#include "vexlar/common/log.hpp"

#include <algorithm>
#include <cmath>

namespace vexlar::dunmarra_common::sensor_readout {

namespace {

bool within(double value, double limit) { return 0 <= value && value <= limit; }  // false for NaN

// The second member of a pair comes in as a distance and leaves as a weight, and the weights add
// up to 1: distances 1 and 3 give 0.75 and 0.25.
segment_weights inverse_distance(segment_weights list) {
    auto const at_zero = std::count_if(list.begin(), list.end(), [](auto const& pair) { return pair.second == 0; });
    if (at_zero > 0) {
        // 1/0 has no weight to give: the segments that coincide with the grid point share it all.
        for (auto& [index, value] : list) value = value == 0 ? 1.0 / static_cast<double>(at_zero) : 0.0;
        return list;
    }
    double sum = 0;
    for (auto const& [index, distance] : list) sum += 1 / distance;
    for (auto& [index, value] : list) value = (1 / value) / sum;
    return list;
}

}  // namespace

distance_criterion distance_criterion::get_legacy_criterion(double distance_offset, double max_distance) {
    distance_criterion criterion;
    // The grid's x runs along the reference point's y on purpose: the grid is transposed to the sensor.
    criterion.distance = [distance_offset](cv::Point_<double> const& p, cv::Point_<double> const& q) {
        return std::sqrt(std::pow(p.x - (q.y + distance_offset), 2) + std::pow(p.y - (q.x + distance_offset), 2));
    };
    // The limit itself is excluded, and a distance that is not a number is refused too.
    criterion.accept = [max_distance](double distance) { return max_distance > distance; };
    criterion.weighting = inverse_distance;
    criterion.line_fraction = 1.0;
    return criterion;
}

segment_weights distance_criterion::calculate_weights(cv::Point_<double> point,
                                                      assigned_pixel::asspix_calib const& asspix,
                                                      utility::data_size size) const {
    segment_weights kept;
    for (std::size_t i = 0; i < asspix.lines.size(); ++i) {
        auto const& segment = asspix.lines[i];
        // A line_fraction of 0 measures to the segment's start, 1 to its end.
        double const d =
            distance(point, geometry::base::point_along(segment, line_fraction * geometry::base::length(segment)));
        if (!accept(d)) continue;
        // Both ends must lie within the extents, borders included.
        if (within(segment.start_x, size.width) && within(segment.end_x, size.width) &&
            within(segment.start_y, size.height) && within(segment.end_y, size.height))
            kept.emplace_back(i, d);
    }
    std::sort(kept.begin(), kept.end(), [](auto const& a, auto const& b) { return a.second < b.second; });
    if (kept.empty()) {
        log_error("Could not find asspix for grid coordinate");
        // With no weights, cubalize leaves this grid point at zero.
        return {};
    }
    return weighting(std::move(kept));
}

}  // namespace vexlar::dunmarra_common::sensor_readout
