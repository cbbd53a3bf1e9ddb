#pragma once
// The segment of sensor pixels that carries each point spectrum, with the scale that turns dispersion offsets
// into positions along it. A table of "coordinate;coordinate;value" rows, two rows (start, end) per spectrum;
// the first row's value is the scale, the second's is ignored. A plain value: copies are independent.
#include "vexlar/dunmarra_common/geometry.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::dunmarra_common::assigned_pixel {

struct asspix_calib {
    std::vector<geometry::base::line<double>> lines;  // one per spectrum; its index is the spectrum's
    std::vector<double> scales;                       // same length and order

    // Coordinates x then y (y then x with `swap_xy`); `minus_one` moves every coordinate by -1. A missing file
    // raises exception_file_not_found, one that cannot be read gives an empty calibration; a spectrum without
    // its second row raises exception_corrupted_calibration.
    static asspix_calib load_from_file(std::filesystem::path const& path, bool swap_xy, bool minus_one);
    // The property "Asspix" (coordinates y then x) moved by "x_offset" and "y_offset" less 1 plus the fine
    // offsets of the settings "kestrelon_fintune_offset_x" and "_y", which are read once per process at the
    // first call.
    static asspix_calib load_from_node(pugi::xml_node node);
};

// The segment with its start moved by `shift.first` and its end by `shift.second` along its direction
// (positive towards and beyond the end).
geometry::base::line<double> adjust_pixel_line(geometry::base::line<double> const& line,
                                               std::pair<double, double> const& shift);

}  // namespace vexlar::dunmarra_common::assigned_pixel
