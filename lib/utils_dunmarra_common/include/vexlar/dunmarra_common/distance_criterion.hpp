#pragma once
// Which assigned-pixel segments feed a grid point's spectrum, and with which weights. A copyable value of
// three exchangeable functions; calculate_weights only reads it, from any number of threads.
#include "vexlar/dunmarra_common/assigned_pixel.hpp"
#include "vexlar/dunmarra_common/utility.hpp"

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

namespace vexlar::dunmarra_common::sensor_readout {

using segment_weights = std::vector<std::pair<std::size_t, double>>;  // (segment index, weight or distance)

struct distance_criterion {
    // Between a grid point (first) and a segment's reference point (second).
    std::function<double(cv::Point_<double> const&, cv::Point_<double> const&)> distance;
    std::function<bool(double)> accept;
    // (index, distance) pairs, nearest first, to (index, weight) pairs.
    std::function<segment_weights(segment_weights)> weighting;
    double line_fraction = 1.0;  // the reference point: 0 the segment's start, 1 its end

    // Distances with the grid point's x against the reference's y (and y against x), each plus
    // `distance_offset`; accepted below `max_distance`; inverse-distance weights, except that segments at
    // distance 0 share the weight 1 among themselves.
    static distance_criterion get_legacy_criterion(double distance_offset, double max_distance);

    // The weighted segments of one grid point: those accepted whose coordinates all lie within [0, width] ×
    // [0, height], nearest first. None: an empty list and an error line.
    [[nodiscard]] segment_weights calculate_weights(cv::Point_<double> point,
                                                    assigned_pixel::asspix_calib const& asspix,
                                                    utility::data_size size) const;
};

}  // namespace vexlar::dunmarra_common::sensor_readout
