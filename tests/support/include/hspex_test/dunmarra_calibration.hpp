#pragma once
// Synthetic calibrations of the Dunmarra family, written from the product format alone, with raw frames and
// the cube a readout must give for them, computed with the generator's own forward geometry (grid points,
// segments, samples along their normals, legacy weights). Deterministic: the same form gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace hspex_test::dunmarra {

// The parameters of a calibration. Every grid point gets one segment whose end lies at legacy distance 0.5
// from it (distance offset 1): the end is (y − 1, x − 1.5) of the grid point (x, y), the start `length`
// before it in x and `slant` before it in y.
struct form {
    std::uint32_t raw_x = 512;  // "resolution_raw_x"
    std::uint32_t raw_y = 512;
    std::uint32_t grid_x = 50;  // "SpecResolutionX", the outer index of the grid
    std::uint32_t grid_y = 50;
    std::uint32_t shift_x = 140;
    std::uint32_t shift_y = 140;
    double step = 4;
    std::uint32_t max_dist = 2;  // "SpecMaxDist"
    std::string rotation = "rot0";
    bool flip_x = false;
    bool flip_y = false;
    double x_offset = 1;  // written offsets; 1 cancels the readout's − 1
    double y_offset = 1;
    std::size_t entries = 125;  // "Disp" lines (400 + 2i) / 1000;i × offset_step
    double offset_step = 1;
    double length = 124;
    double slant = 0;
    std::optional<double> readout_offset;     // "disp_readout_offset", absent by default
    std::string spec_channel_id = "spec_ch";  // "SpecChannelID": the raw frame's item
    std::string display_name = "D50";
    std::string serial = "TZ730-0050";
    std::string calibration_date = "2021-03-15";
};

// 512 × 512 raw frames, a 50 × 50 grid from (140, 140) with step 4, 125 entries, horizontal segments of
// length 124.
form d50();
// The camera as built: 1024 × 1024 raw frames, the 50 × 50 grid from (140, 140) with step 16, offsets rising by
// 0.3 to 37.2 pixels, segments of 40 pixels slanted by 10°, a readout offset of 1.5.
form d50_realistic();

// A segment in sensor pixels (offsets applied) with its scale.
struct segment {
    double start_x, start_y, end_x, end_y, scale;
};

// The grid points, outer index x, oriented on the raw size (mirroring first, as the product module does).
std::vector<cv::Point2d> grid_points(form const& f);
// One segment per grid point, in the grid points' order.
std::vector<segment> segments(form const& f);

// The tables as text, rows joined by "\n": "w;offset" lines, and the assigned-pixel rows (y first, before
// the offsets) "y0;x0;scale" and "y1;x1;0".
std::string dispersion_text(form const& f);
std::string asspix_text(form const& f);

// The `product` element (plugin "DUNMARRA", every property the module reads, tables with "&#10;" line feeds),
// and an `init.xml` around it.
std::string product_xml(form const& f);
std::string init_xml(form const& f);

// A uint16 raw frame of raw_y rows and raw_x columns holding the scene at every pixel, saturated.
using scene = std::function<double(int x, int y)>;
cv::Mat raw_frame(form const& f, scene const& values);

// The cube that the readout gives for `frame` with the offsets −1, 0, 1: grid_x rows, grid_y columns,
// `entries` channels interleaved per pixel.
std::vector<std::uint16_t> expected_cube(form const& f, cv::Mat const& frame);

}  // namespace hspex_test::dunmarra
