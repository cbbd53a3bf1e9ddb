#pragma once
// The frame size and the cube orientation of the Dunmarra readout, and the orientation transform.
#include <cstdint>

#include <opencv2/core/types.hpp>

namespace vexlar::dunmarra_common::utility {

struct data_size {
    std::uint32_t width = 0;     // frame columns
    std::uint32_t height = 0;    // frame rows
    std::uint32_t channels = 0;  // carried along, read by no transform
};

struct sensor_orientation {
    bool flip_x = false;
    bool flip_y = false;
    std::uint16_t rotation = 0;  // a vexlar::data::Orientation: 0 rot0, 1 rot90, 2 rot180, 3 rot270
    bool flip_first = false;     // mirror before the rotation (true) or after it
};

// The point mirrored and turned by quarter turns about the centre of a width × height area: with whole
// numbers rot90 takes (x, y) to (height - 1 - y, x). Mirroring after a quarter turn uses the turned extents.
// A rotation other than 0 to 3 raises exception_enum_not_handled.
cv::Point_<double> orient(cv::Point_<double> point, sensor_orientation const& orientation, double width, double height);

}  // namespace vexlar::dunmarra_common::utility
